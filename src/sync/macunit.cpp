/*
 * Works out how the device identifies itself on the network: one hardware address, one IPv4
 * address and the host name. SystemAdapters turns Qt's interface list into plain records,
 * ChooseDeviceMac picks one of them without asking the system anything, and FormatMacAddress puts
 * the colons in. Nothing is cached, so each request for an address lists the interfaces afresh.
 */
#include "sync/macunit.h"

#include <QFileInfo>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>
#include <utility>

namespace kivo {

namespace {

const QString NoMac = QStringLiteral("000000000000");

// 12 upper-case hexadecimal digits, or empty for an address that cannot name a device.
QString UsableMac(const QString &address)
{
    QString mac = address.toUpper();
    mac.remove(':');
    mac.remove('-');
    static const QRegularExpression twelveHex(QStringLiteral("^[0-9A-F]{12}$"));
    // Colons and dashes are gone by now, so one pattern covers both spellings: "00-1a-2b-3c-4d-5e"
    // has become "001A2B3C4D5E". Longer or shorter addresses fail it.
    if (!twelveHex.match(mac).hasMatch() || mac == NoMac)
        return QString();
    return mac;
}

} // namespace

QString GetMacAddress(const QString &)
{
    return FormatMacAddress(GetDefaultWindowsMac());
}

QString GetDefaultWindowsMac()
{
    return ChooseDeviceMac(SystemAdapters());
}

QString ChooseDeviceMac(const QList<TNetworkAdapter> &adapters)
{
    const TNetworkAdapter *best = nullptr;
    QString bestMac;
    for (const TNetworkAdapter &adapter : adapters) {
        const QString mac = UsableMac(adapter.HardwareAddress);
        if (adapter.Loopback || mac.isEmpty())
            continue;
        // Ordinal comparison: the same order on every system and in every locale.
        if (!best || std::pair(adapter.Virtual, adapter.Name) < std::pair(best->Virtual, best->Name)) {
            best = &adapter;
            bestMac = mac;
        }
    }
    return best ? bestMac : NoMac;
}

QList<TNetworkAdapter> SystemAdapters()
{
    // Linux links every adapter of a real card to its device; bridges, container
    // links and tunnels have none. Elsewhere only Qt's own type tells.
    const QString sysNet = QStringLiteral("/sys/class/net/");
    const bool knowsDevices = QFileInfo(sysNet).isDir();
    QList<TNetworkAdapter> adapters;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        TNetworkAdapter adapter;
        adapter.Name = interface.name();
        adapter.HardwareAddress = interface.hardwareAddress();
        adapter.Loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
        // The second test needs knowsDevices: where that directory does not exist, no "device"
        // entry would be found either, and all adapters would count as virtual.
        adapter.Virtual = interface.type() == QNetworkInterface::Virtual
                          || (knowsDevices && !QFileInfo::exists(sysNet + adapter.Name + QStringLiteral("/device")));
        adapters << adapter;
    }
    return adapters;
}

QString FormatMacAddress(const QString &text)
{
    // Expects 12 digits without separators; characters after the twelfth are dropped.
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
        // The first match in the system's order wins, with no preference for hardware adapters as
        // in ChooseDeviceMac.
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
