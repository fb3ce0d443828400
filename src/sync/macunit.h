#pragma once
#include <QList>
#include <QString>

// The device's network identity, as the state report and the configuration pull send it.
namespace kivo {

// One network adapter as the system lists it.
struct TNetworkAdapter {
    QString Name;            // the system's interface name ("eth0", "wlp2s0")
    QString HardwareAddress; // as listed: "00:1a:2b:3c:4d:5e", "001A2B3C4D5E" or empty
    bool Loopback = false;
    bool Virtual = false;    // bridge, tunnel, container link: not a card in the device
};

// FormatMacAddress(GetDefaultWindowsMac()); the argument is not used.
QString GetMacAddress(const QString &unused = QString());
// The device's hardware address as 12 upper-case hexadecimal digits, chosen from the
// system's adapters by ChooseDeviceMac; "000000000000" when there is none.
QString GetDefaultWindowsMac();
// The rule, so that the server sees one device whatever network comes and goes: the
// loopback and adapters without a usable address (not 6 bytes, all zero) never count;
// hardware adapters come before virtual ones, and among them the first by name wins,
// up or not.
QString ChooseDeviceMac(const QList<TNetworkAdapter> &adapters);
// The adapters the system lists now.
QList<TNetworkAdapter> SystemAdapters();
// "001A2B3C4D5E" -> "00:1A:2B:3C:4D:5E"; a text that already holds ":" gives "".
QString FormatMacAddress(const QString &text);
// The first IPv4 address of an adapter that is up and not the loopback; "127.0.0.1"
// when there is none.
QString GetIP();
// The system's computer name (at most 255 characters); empty when it cannot be read.
QString GetComputerNetName();

} // namespace kivo
