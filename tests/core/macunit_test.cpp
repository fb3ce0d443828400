#include "sync/macunit.h"

#include <QDir>
#include <QFile>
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
    EXPECT_EQ(FormatMacAddress("00:1A:2B:3C:4D:5E"), "");
    EXPECT_EQ(FormatMacAddress("001A2B3C4D5E77"), "00:1A:2B:3C:4D:5E"); // only 12 characters count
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
    macs.removeAll("000000000000");
    const QString mac = GetDefaultWindowsMac();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{12}$").match(mac).hasMatch()) << mac.toStdString();
    EXPECT_TRUE(macs.isEmpty() ? mac == "000000000000" : macs.contains(mac)) << mac.toStdString();
    EXPECT_EQ(GetMacAddress("ignored"), FormatMacAddress(mac));

    QStringList ips;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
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

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(GetComputerNetName(), QString::fromLocal8Bit(host));
}
