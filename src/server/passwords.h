#pragma once
// Stored passwords (Argon2id through libsodium), a cache that spares a device one
// hash per request, and the slowing of repeated failed logins from one address.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kivo::server {

using TSteadyTime = std::chrono::steady_clock::time_point;
// The clock the cache and the throttle read; tests pass one they move by hand.
using TSteadyClock = std::function<TSteadyTime()>;

// libsodium's start-up, once per process (safe from any thread). False when the
// library cannot be used; nothing here works then.
bool InitSodium();

// An Argon2id hash of the password with the interactive limits, as libsodium writes
// it ("$argon2id$v=19$..."); empty when it could not be computed (out of memory).
QString HashPassword(const QByteArray &password);
// The rules every user name and new password meet, however they are made (command line
// or web): a name basic authentication can carry and a log line can show (not empty,
// at most MaxUserNameLength characters, no ":", no control character or line break, no
// blank at either end); a password of at least MinPasswordLength characters. The
// problem in words, or empty when there is none.
inline constexpr int MaxUserNameLength = 64;
inline constexpr int MinPasswordLength = 10;
QString UserNameProblem(const QString &name);
QString PasswordProblem(const QByteArray &password);

// Whether the password matches the stored hash, in constant time. A hash that is no
// Argon2id string matches nothing.
bool VerifyPassword(const QString &hash, const QByteArray &password);

// Remembers recent successful verifications, so that a device pushing a hundred audits
// with basic authentication pays for one Argon2id, not a hundred. Kept in memory only:
// an entry is the stored hash and a keyed BLAKE2b of the password (the key is random
// per process), so the cache holds nothing a password could be recovered from, and an
// entry dies with the hash it was made for (a new password, a removed user).
class TVerifiedCache {
public:
    using TVerifier = std::function<bool(const QString &hash, const QByteArray &password)>;
    // verify: VerifyPassword unless a test counts the calls
    explicit TVerifiedCache(std::chrono::seconds lifetime = std::chrono::minutes(5), TSteadyClock clock = {},
                            TVerifier verify = {});
    // VerifyPassword, answered from the cache when the same pair passed recently.
    bool Verify(const QString &hash, const QByteArray &password);
    // Whether the pair passed recently, without checking it otherwise.
    bool Cached(const QString &hash, const QByteArray &password);
    // Forgets every entry (after a password change the old hash no longer matches anyway).
    void Clear();

private:
    std::string Tag(const QByteArray &password) const;

    struct TEntry {
        std::string Tag; // keyed BLAKE2b of the password
        TSteadyTime Expires;
    };
    std::chrono::seconds FLifetime;
    TSteadyClock FClock;
    TVerifier FVerify;
    unsigned char FKey[32];
    std::mutex FMutex;
    std::map<QString, TEntry> FEntries; // by stored hash
};

// Failed logins (TLoginThrottle), per user name at a peer address first: after MaxFailures
// failures of that name there, none more than Window after the one before (or after a
// lockout), the name is refused at that address for a time that doubles with each
// further failure (from FirstLockout up to MaxLockout); its success clears it, and no
// other name's does. The address as a whole is locked the same way only after
// AddressFactor times as many failures, so one tablet with a stale password does not
// lock out the tablets behind the same NAT, and a guesser trying many names still stops.
struct TThrottleLimits {
    int MaxFailures = 5;
    int AddressFactor = 10;
    std::chrono::seconds Window = std::chrono::minutes(10);
    std::chrono::seconds FirstLockout = std::chrono::seconds(2);
    std::chrono::seconds MaxLockout = std::chrono::minutes(15);
};

class TLoginThrottle {
public:
    explicit TLoginThrottle(TThrottleLimits limits = {}, TSteadyClock clock = {});
    // How long a login of the name from the address must still wait; none: go on.
    std::optional<std::chrono::seconds> Refused(const QString &address, const QString &name);
    // A password about to be checked: counted at the address beside its failures until
    // End, so that guesses sent in parallel cannot outrun the count. A wait instead when
    // the address has no room for another try.
    std::optional<std::chrono::seconds> Begin(const QString &address);
    void End(const QString &address);
    void Failed(const QString &address, const QString &name);
    void Succeeded(const QString &address, const QString &name);

private:
    struct TState {
        int Failures = 0;
        TSteadyTime Last;   // the latest failure
        TSteadyTime Until;  // refused until then
        int Checking = 0;   // tries being checked (address keys only)
    };
    void Fail(TState &state, int maxFailures, TSteadyTime now) const;
    std::optional<std::chrono::seconds> Wait(const QString &key, TSteadyTime now) const;
    static QString NameKey(const QString &address, const QString &name);
    void Prune(TSteadyTime now);

    TThrottleLimits FLimits;
    TSteadyClock FClock;
    std::mutex FMutex;
    std::map<QString, TState> FStates;
};

} // namespace kivo::server
