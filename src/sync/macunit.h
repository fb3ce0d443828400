#pragma once
#include <QString>

// The device's network identity, as the state report and the configuration pull send it.
namespace kivo {

// FormatMacAddress(GetDefaultWindowsMac()); the argument is not used.
QString GetMacAddress(const QString &unused = QString());
// The hardware address of the first network adapter (one that is up preferred, the
// loopback never) as 12 upper-case hexadecimal digits; "000000000000" when there is none.
QString GetDefaultWindowsMac();
// "001A2B3C4D5E" -> "00:1A:2B:3C:4D:5E"; a text that already holds ":" gives "".
QString FormatMacAddress(const QString &text);
// The first IPv4 address of an adapter that is up and not the loopback; "127.0.0.1"
// when there is none.
QString GetIP();
// The system's computer name (at most 255 characters); empty when it cannot be read.
QString GetComputerNetName();

} // namespace kivo
