// The device protocol as devices see it.
#include "server/deviceprotocol.h"

#include <gtest/gtest.h>

using namespace kivo::server;

namespace {

const QStringList StateKeys = {"mac", "device", "ip", "audits", "lastauditorid", "lastpcaid", "version"};

} // namespace

TEST(DeviceQueryTest, TheStateReportsQueryIsReadAsTheDeviceWritesIt)
{
    const struct {
        const char *target;
        const char *key;
        const char *value;
    } cases[] = {
        // the query starts with "?&"
        {"/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD-7&ip=10.0.0.5&audits=3", "mac", "00:1A:2B:3C:4D:5E"},
        {"/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD-7&ip=10.0.0.5&audits=3", "audits", "3"},
        {"/kivostate.htm?&mac=x&lastauditorid=-1&lastpcaid=-1&version=4.12.2", "lastauditorid", "-1"},
        {"/kivostate.htm?&mac=x&lastauditorid=-1&lastpcaid=-1&version=4.12.2", "version", "4.12.2"},
        // values the device did not encode: "&" and "=" stay in the value they belong to
        {"/kivostate.htm?&mac=x&device=Ward A&B=1&ip=10.0.0.5", "device", "Ward A&B=1"},
        {"/kivostate.htm?&mac=x&device=Ward A&B=1&ip=10.0.0.5", "ip", "10.0.0.5"},
        {"/kivostate.htm?&mac=x&device=100%&ip=1", "device", "100%"},
        // values it did encode are decoded
        {"/kivostate.htm?&mac=x&device=Ward%20A%26B&ip=1", "device", "Ward A&B"},
        {"/kivostate.htm?&mac=x&device=Stra%C3%9Fe&ip=1", "device", "Straße"},
        // key names in any case; an empty value is empty
        {"/kivostate.htm?&MAC=AA&Device=&ip=1", "mac", "AA"},
        {"/kivostate.htm?&MAC=AA&Device=&ip=1", "device", ""},
        // a field before the first known key belongs to nothing
        {"/kivostate.htm?junk=1&mac=AA", "mac", "AA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const QHash<QString, QString> fields = DeviceQuery(c.target, StateKeys);
        ASSERT_TRUE(fields.contains(c.key)) << c.key;
        EXPECT_EQ(fields.value(c.key).toStdString(), c.value);
    }
    EXPECT_TRUE(DeviceQuery("/kivostate.htm", StateKeys).isEmpty());
    EXPECT_FALSE(DeviceQuery("/kivostate.htm?junk=1&mac=AA", StateKeys).contains("junk"));
    EXPECT_FALSE(DeviceQuery("/kivostate.htm?&mac=AA", StateKeys).contains("device"));
}
