#include "sync/macunit.h"

#include <QNetworkInterface>
#include <QSysInfo>

namespace kivo {

namespace {

// Hardware addresses of the adapters, those that are up first, in system order.
QStringList AdapterAddresses()
{
    QStringList up, down;
    for (const QNetworkInterface &adapter : QNetworkInterface::allInterfaces()) {
        if (adapter.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        QString mac = adapter.hardwareAddress();
        mac.remove(':');
        if (mac.size() != 12 || mac == QLatin1String("000000000000"))
            continue;
        (adapter.flags().testFlag(QNetworkInterface::IsUp) ? up : down) << mac.toUpper();
    }
    return up + down;
}

} // namespace

QString GetMacAddress(const QString &)
{
    return FormatMacAddress(GetDefaultWindowsMac());
}

QString GetDefaultWindowsMac()
{
    const QStringList macs = AdapterAddresses();
    return macs.isEmpty() ? QStringLiteral("000000000000") : macs.first();
}

QString FormatMacAddress(const QString &text)
{
    if (text.contains(':'))
        return QString();
    QStringList pairs;
    for (int i = 0; i < 12; i += 2)
        pairs << text.mid(i, 2);
    return pairs.join(':');
}

QString GetIP()
{
    for (const QNetworkInterface &adapter : QNetworkInterface::allInterfaces()) {
        const auto flags = adapter.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        for (const QNetworkAddressEntry &entry : adapter.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                return ip.toString();
        }
    }
    return QStringLiteral("127.0.0.1");
}

QString GetComputerNetName()
{
    return QSysInfo::machineHostName().left(255);
}

} // namespace kivo
