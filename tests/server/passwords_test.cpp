// Stored passwords, the verification cache and the login throttle.
#include "server/passwords.h"

#include <gtest/gtest.h>

using namespace kivo::server;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct TManualClock {
    TSteadyTime Time{};
    TSteadyClock Clock() { return [this] { return Time; }; }
};

} // namespace

TEST(PasswordsTest, HashesAreSaltedArgon2idAndVerifyOnlyTheirPassword)
{
    const QString first = HashPassword("s3cret Zoë");
    const QString second = HashPassword("s3cret Zoë");
    EXPECT_TRUE(first.startsWith("$argon2id$v=19$")) << first.toStdString();
    EXPECT_NE(first, second) << "a random salt per hash";
    EXPECT_FALSE(first.contains("s3cret"));
    EXPECT_TRUE(VerifyPassword(first, "s3cret Zoë"));
    EXPECT_TRUE(VerifyPassword(second, "s3cret Zoë"));
    for (const QByteArray &wrong : {QByteArray("s3cret Zoe"), QByteArray("s3cret Zoë "), QByteArray()})
        EXPECT_FALSE(VerifyPassword(first, wrong)) << wrong.constData();
}

TEST(PasswordsTest, WhatIsNoArgon2idHashMatchesNothing)
{
    const QString good = HashPassword("pw");
    for (const QString &hash : {QString(), QStringLiteral("pw"), good.left(good.size() - 4),
                                QString(good).replace("argon2id", "argon2i"), good + QString(200, 'x')})
        EXPECT_FALSE(VerifyPassword(hash, "pw")) << hash.toStdString();
}

TEST(PasswordsTest, TheCacheSparesRepeatedVerificationsOfTheSamePairUntilTheyExpire)
{
    TManualClock clock;
    int calls = 0;
    const auto verify = [&](const QString &hash, const QByteArray &password) {
        ++calls;
        return hash == "hash-a" && password == "right";
    };
    TVerifiedCache cache(300s, clock.Clock(), verify);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(cache.Verify("hash-a", "right"));
    EXPECT_EQ(calls, 1) << "a device pushing 100 audits pays for one hash";

    // a wrong password is never taken from the entry of the right one
    EXPECT_FALSE(cache.Verify("hash-a", "wrong"));
    EXPECT_FALSE(cache.Verify("hash-a", "wrong"));
    EXPECT_EQ(calls, 3);
    // a new stored hash (the password was changed) is verified afresh, and fails
    EXPECT_FALSE(cache.Verify("hash-b", "right"));
    EXPECT_EQ(calls, 4);

    clock.Time += 299s;
    EXPECT_TRUE(cache.Verify("hash-a", "right"));
    EXPECT_EQ(calls, 4);
    clock.Time += 2s;
    EXPECT_TRUE(cache.Verify("hash-a", "right"));
    EXPECT_EQ(calls, 5) << "an expired entry is verified again";
}

TEST(PasswordsTest, TheCacheWorksWithRealHashes)
{
    TVerifiedCache cache;
    const QString hash = HashPassword("right");
    EXPECT_TRUE(cache.Verify(hash, "right"));
    EXPECT_TRUE(cache.Verify(hash, "right"));
    EXPECT_FALSE(cache.Verify(hash, "Right"));
    EXPECT_FALSE(cache.Verify(HashPassword("other"), "right"));
}

TEST(PasswordsTest, TheThrottleRefusesANameAtAnAddressForAGrowingTimeAfterRepeatedFailures)
{
    TManualClock clock;
    TThrottleLimits limits;
    limits.MaxFailures = 3;
    limits.Window = 60s;
    limits.FirstLockout = 2s;
    limits.MaxLockout = 10s;
    TLoginThrottle throttle(limits, clock.Clock());
    const QString attacker = "10.0.0.9";

    throttle.Failed(attacker, "boss");
    throttle.Failed(attacker, "boss");
    EXPECT_FALSE(throttle.Refused(attacker, "boss"));
    throttle.Failed(attacker, "boss");
    EXPECT_EQ(throttle.Refused(attacker, "boss"), 2s);
    EXPECT_FALSE(throttle.Refused("10.0.0.10", "boss")) << "other addresses go on";
    EXPECT_FALSE(throttle.Refused(attacker, "vera")) << "other names at the address go on";

    clock.Time += 1500ms;
    EXPECT_EQ(throttle.Refused(attacker, "boss"), 1s) << "rounded up";
    clock.Time += 500ms;
    EXPECT_FALSE(throttle.Refused(attacker, "boss"));
    // each further failure doubles the wait, up to the cap
    const std::chrono::seconds waits[] = {4s, 8s, 10s, 10s};
    for (const auto wait : waits) {
        throttle.Failed(attacker, "boss");
        EXPECT_EQ(throttle.Refused(attacker, "boss"), wait);
        clock.Time += wait;
    }
    // a quiet window forgives: the next failures count from one again
    clock.Time += 61s;
    throttle.Failed(attacker, "boss");
    throttle.Failed(attacker, "boss");
    EXPECT_FALSE(throttle.Refused(attacker, "boss"));
}

TEST(PasswordsTest, ASuccessClearsOnlyItsOwnName)
{
    TManualClock clock;
    TLoginThrottle throttle({}, clock.Clock());
    for (int i = 0; i < 4; ++i)
        throttle.Failed("a", "eve");
    throttle.Succeeded("a", "ada");
    throttle.Failed("a", "eve");
    EXPECT_TRUE(throttle.Refused("a", "eve")) << "another user's success clears nothing of eve's";
    clock.Time += 3s;
    throttle.Succeeded("a", "eve");
    // eve's own success starts her count afresh: four more failures are not yet a lockout
    for (int i = 0; i < 4; ++i)
        throttle.Failed("a", "eve");
    EXPECT_FALSE(throttle.Refused("a", "eve"));
}

// The address as a whole: locked at ten times the limit of a name, by failures and by
// tries still being checked, so parallel guesses cannot outrun the count.
TEST(PasswordsTest, TheAddressIsLockedAtTenTimesTheLimitCountingTriesBeingChecked)
{
    TManualClock clock;
    TThrottleLimits limits;
    limits.MaxFailures = 2;
    TLoginThrottle throttle(limits, clock.Clock());
    for (int i = 0; i < 19; ++i)
        throttle.Failed("a", QStringLiteral("name%1").arg(i));
    EXPECT_FALSE(throttle.Refused("a", "fresh"));
    ASSERT_FALSE(throttle.Begin("a")) << "room for the twentieth";
    EXPECT_TRUE(throttle.Begin("a")) << "nineteen failures and one try being checked fill it";
    throttle.End("a");
    EXPECT_FALSE(throttle.Begin("a"));
    throttle.Failed("a", "name19");
    throttle.End("a");
    EXPECT_TRUE(throttle.Refused("a", "fresh")) << "twenty failures lock every name at the address";
    EXPECT_FALSE(throttle.Refused("b", "fresh"));
}
