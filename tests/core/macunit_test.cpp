/*
 * Checks how the device's network identity is chosen and formatted. Fixed adapter lists pin down
 * the selection rule without depending on the machine's hardware. The last test then compares live
 * results with what the system itself reports; since it must pass on differing machines, it asks
 * whether the answer is among the listed addresses and expects a fixed fallback when there are
 * none.
 */
#include "sync/macunit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace kivo;

TEST(MacUnit, FormatMacAddress)
{
    EXPECT_EQ(FormatMacAddress("001A2B3C4D5E"), "00:1A:2B:3C:4D:5E");
    // Input that already has separators gives an empty text; it is not passed through.
    EXPECT_EQ(FormatMacAddress("00:1A:2B:3C:4D:5E"), "");
    EXPECT_EQ(FormatMacAddress("001A2B3C4D5E77"), "00:1A:2B:3C:4D:5E"); // only 12 characters count
}

// The device must keep one address while networks come and go: the choice may not
// depend on which adapter is up, on the order the system lists them in, or on a
// virtual adapter appearing.
TEST(MacUnit, DeviceMacIsChosenByAStableRule)
{
    // The two flags are loopback, then virtual.
    const TNetworkAdapter lo{"lo", "00:00:00:00:00:00", true, false};
    const TNetworkAdapter eth{"eth0", "00:1a:2b:3c:4d:5e", false, false};
    const TNetworkAdapter wifi{"wlp2s0", "a4:5e:60:01:02:03", false, false};
    const TNetworkAdapter bridge{"br-5f2a", "02:42:ac:11:00:01", false, true};
    const TNetworkAdapter docker{"docker0", "02:42:11:22:33:44", false, true};
    const TNetworkAdapter tun{"tun0", "", false, true};
    const TNetworkAdapter zero{"bond0", "00:00:00:00:00:00", false, false};
    const TNetworkAdapter windowsStyle{"ethernet_32769", "00-1A-2B-3C-4D-60", false, false};
    const TNetworkAdapter shortAddress{"ib0", "80:00:02:08", false, false};
    // The address is well formed, so only the loopback flag can rule this one out.
    const TNetworkAdapter loopbackWithAddress{"lo1", "00:11:22:33:44:55", true, false};
    // Among equals the name decides: "br-5f2a" sorts before "docker0", so the bridge's
    // 0242AC110001 wins when both are virtual. Upper case sorts first by code, 'E' (0x45) before
    // 'e' (0x65), so "Eth9" beats "eth1" despite its higher number.
    const struct {
        const char *name;
        QList<TNetworkAdapter> adapters;
        const char *mac;
    } cases[] = {
        {"first hardware adapter by name", {wifi, eth}, "001A2B3C4D5E"},
        {"listed in another order", {eth, wifi}, "001A2B3C4D5E"},
        {"virtual adapters come after hardware", {docker, bridge, wifi}, "A45E60010203"},
        {"a virtual one listed first changes nothing", {bridge, lo, wifi, eth, docker, tun}, "001A2B3C4D5E"},
        {"only virtual adapters: the first by name", {docker, bridge}, "0242AC110001"},
        {"no address, zero address, short address, loopback", {lo, tun, zero, shortAddress, loopbackWithAddress},
         "000000000000"},
        {"nothing at all", {}, "000000000000"},
        {"dashes and lower case", {windowsStyle, wifi}, "001A2B3C4D60"},
        {"names compare by code, not by locale", {TNetworkAdapter{"eth1", "00:00:00:00:00:02"},
                                                  TNetworkAdapter{"Eth9", "00:00:00:00:00:03"}}, "000000000003"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChooseDeviceMac(c.adapters), c.mac) << c.name;
}

// Checked against what the kernel lists, not against Qt's own view.
TEST(MacUnit, IdentityComesFromTheSystem)
{
    QStringList macs;
    for (const QString &name : QDir("/sys/class/net").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/sys/class/net/" + name + "/address");
        if (name != "lo" && f.open(QIODevice::ReadOnly))
            macs << QString::fromLatin1(f.readAll().trimmed()).remove(':').toUpper();
    }
    // Left in, a zero address would let an all-zero answer pass even where a real adapter exists.
    macs.removeAll("000000000000");
    const QString mac = GetDefaultWindowsMac();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{12}$").match(mac).hasMatch()) << mac.toStdString();
    EXPECT_TRUE(macs.isEmpty() ? mac == "000000000000" : macs.contains(mac)) << mac.toStdString();
    EXPECT_EQ(GetMacAddress("ignored"), FormatMacAddress(mac));
    // The kernel keeps its virtual adapters (bridges, container links) in one folder.
    for (const TNetworkAdapter &adapter : SystemAdapters())
        EXPECT_EQ(adapter.Virtual, QFileInfo::exists("/sys/devices/virtual/net/" + adapter.Name))
            << adapter.Name.toStdString();

    QStringList ips;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    for (ifaddrs *a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
            if (!QString(text).startsWith("127."))
                ips << text;
        }
    freeifaddrs(list);
    const QString ip = GetIP();
    EXPECT_TRUE(ips.isEmpty() ? ip == "127.0.0.1" : ips.contains(ip)) << ip.toStdString();

    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(GetComputerNetName(), QString::fromLocal8Bit(host));
}
