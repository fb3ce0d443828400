/*
 * Hashes and verifies passwords with Argon2id, remembers recent successful checks, and slows down
 * repeated failed logins. TVerifiedCache answers a repeated check from a keyed tag of the password
 * and falls back to the slow verifier. TLoginThrottle keeps one map of failure counts with two
 * kinds of key, the address alone and the address with the user name. An attempt that Begin admits
 * holds a slot until End, while Failed and Succeeded record its outcome. Each of the two classes
 * guards its map with its own mutex and reads time through a replaceable steady clock.
 */
#include "passwords.h"

#include <algorithm>

#include <sodium.h>

namespace kivo::server {

namespace {

TSteadyClock OrSteady(TSteadyClock clock)
{
    return clock ? std::move(clock) : TSteadyClock([] { return std::chrono::steady_clock::now(); });
}

} // namespace

bool InitSodium()
{
    // The static runs sodium_init once, even when several threads arrive together. It returns 1
    // when the library was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QString UserNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("the user name must not be empty");
    if (name.size() > MaxUserNameLength)
        return QStringLiteral("the user name must not be longer than %1 characters").arg(MaxUserNameLength);
    if (name.contains(QLatin1Char(':')))
        return QStringLiteral("the user name must not contain \":\"");
    // Other_Control covers '\n', which NameKey relies on as its separator; the Unicode line and
    // paragraph separators have categories of their own and are tested separately.
    if (std::any_of(name.begin(), name.end(), [](QChar c) {
            return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        }))
        return QStringLiteral("the user name must not contain control characters or line breaks");
    if (name.trimmed() != name)
        return QStringLiteral("the user name must not begin or end with a blank");
    return QString();
}

QString PasswordProblem(const QByteArray &password)
{
    // Counts UTF-16 units after decoding, not bytes: "é" is two bytes but counts as one, while an
    // emoji outside the basic plane counts as two.
    if (QString::fromUtf8(password).size() < MinPasswordLength)
        return QStringLiteral("a password has at least %1 characters").arg(MinPasswordLength);
    return QString();
}

QString HashPassword(const QByteArray &password)
{
    if (!InitSodium())
        return {};
    char out[crypto_pwhash_STRBYTES];
    // The result is a self-describing text that carries the salt and cost parameters, so nothing
    // else need be stored to verify it. Failure, for instance too little memory, gives an empty
    // string.
    if (crypto_pwhash_str_alg(out, password.constData(), size_t(password.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return {};
    return QString::fromLatin1(out);
}

bool VerifyPassword(const QString &hash, const QByteArray &password)
{
    const QByteArray stored = hash.toLatin1();
    // The size must stay below crypto_pwhash_STRBYTES because that constant includes the
    // terminating zero.
    if (!InitSodium() || !stored.startsWith("$argon2id$") || stored.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(stored.constData(), password.constData(), size_t(password.size())) == 0;
}

TVerifiedCache::TVerifiedCache(std::chrono::seconds lifetime, TSteadyClock clock, TVerifier verify)
    : FLifetime(lifetime), FClock(OrSteady(std::move(clock))), FVerify(verify ? std::move(verify) : VerifyPassword)
{
    InitSodium();
    // The key is random for each cache object, so tags from one instance mean nothing in another
    // or after a restart.
    randombytes_buf(FKey, sizeof FKey);
}

std::string TVerifiedCache::Tag(const QByteArray &password) const
{
    std::string tag(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(tag.data()), tag.size(),
                       reinterpret_cast<const unsigned char *>(password.constData()), size_t(password.size()), FKey,
                       sizeof FKey);
    return tag;
}

bool TVerifiedCache::Cached(const QString &hash, const QByteArray &password)
{
    const std::string tag = Tag(password);
    std::lock_guard lock(FMutex);
    const TSteadyTime now = FClock();
    const auto it = FEntries.find(hash);
    if (it == FEntries.end())
        return false;
    // An entry is already stale at the exact moment it expires. A wrong password, by contrast,
    // leaves a live entry in place.
    if (it->second.Expires <= now) {
        FEntries.erase(it);
        return false;
    }
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    return sodium_memcmp(it->second.Tag.data(), tag.data(), tag.size()) == 0;
}

bool TVerifiedCache::Verify(const QString &hash, const QByteArray &password)
{
    // Only successes are remembered; a wrong password pays for the full check each time. Entries
    // are keyed by the stored hash, so a changed password, having a new hash, does not match the
    // old entry.
    if (Cached(hash, password))
        return true;
    // outside the lock: Argon2id takes tens of milliseconds
    if (!FVerify(hash, password))
        return false;
    const std::string tag = Tag(password);
    std::lock_guard lock(FMutex);
    const TSteadyTime now = FClock();
    // old entries go when the cache grows, so removed users do not linger
    if (FEntries.size() > 1000)
        std::erase_if(FEntries, [&](const auto &entry) { return entry.second.Expires <= now; });
    FEntries[hash] = TEntry{tag, now + FLifetime};
    return true;
}

void TVerifiedCache::Clear()
{
    std::lock_guard lock(FMutex);
    FEntries.clear();
}

TLoginThrottle::TLoginThrottle(TThrottleLimits limits, TSteadyClock clock) : FLimits(limits), FClock(OrSteady(std::move(clock))) {}

QString TLoginThrottle::NameKey(const QString &address, const QString &name)
{
    // a line break is in neither an address nor a user name
    return address + QLatin1Char('\n') + name;
}

std::optional<std::chrono::seconds> TLoginThrottle::Wait(const QString &key, TSteadyTime now) const
{
    // Takes no lock itself; the callers already hold FMutex.
    const auto it = FStates.find(key);
    if (it == FStates.end() || it->second.Until <= now)
        return std::nullopt;
    // rounded up: "wait 0 seconds" would invite an immediate retry
    return std::chrono::ceil<std::chrono::seconds>(it->second.Until - now);
}

std::optional<std::chrono::seconds> TLoginThrottle::Refused(const QString &address, const QString &name)
{
    std::lock_guard lock(FMutex);
    const TSteadyTime now = FClock();
    const auto byName = Wait(NameKey(address, name), now);
    const auto byAddress = Wait(address, now);
    // Both keys may be locked out at once; the longer wait is reported, since a retry after the
    // shorter one would still be refused.
    if (byName && byAddress)
        return std::max(*byName, *byAddress);
    return byName ? byName : byAddress;
}

// An empty result means a slot was taken and End must follow; a returned wait means none was
// taken.
std::optional<std::chrono::seconds> TLoginThrottle::Begin(const QString &address)
{
    std::lock_guard lock(FMutex);
    const TSteadyTime now = FClock();
    if (const auto wait = Wait(address, now))
        return wait;
    TState &state = FStates[address];
    if (state.Failures > 0 && now - std::max(state.Last, state.Until) > FLimits.Window)
        state.Failures = 0;
    // Running checks count as if they had failed, so parallel attempts cannot overshoot the limit:
    // with a limit of 20, 18 failures and 2 running checks refuse the next one.
    if (state.Failures + state.Checking >= FLimits.MaxFailures * FLimits.AddressFactor)
        return std::max<std::chrono::seconds>(FLimits.FirstLockout, std::chrono::seconds(1));
    ++state.Checking;
    return std::nullopt;
}

void TLoginThrottle::End(const QString &address)
{
    std::lock_guard lock(FMutex);
    const auto it = FStates.find(address);
    if (it != FStates.end() && it->second.Checking > 0)
        --it->second.Checking;
}

void TLoginThrottle::Fail(TState &state, int maxFailures, TSteadyTime now) const
{
    // a quiet window after the last failure (or the end of a lockout) forgives
    if (state.Failures > 0 && now - std::max(state.Last, state.Until) > FLimits.Window)
        state.Failures = 0;
    state.Last = now;
    ++state.Failures;
    const int over = state.Failures - maxFailures;
    // With a limit of 5 and a first lockout of 2 s, the fifth failure gives over = 0 and 2 s, the
    // seventh over = 2 and 8 s. Capping the shift at 20 keeps it within the 64-bit range however
    // many failures pile up.
    if (over >= 0) {
        // 2 s, 4 s, 8 s ... for each failure past the limit, capped
        auto lockout = FLimits.FirstLockout * (qint64(1) << std::min(over, 20));
        lockout = std::min<std::chrono::seconds>(lockout, FLimits.MaxLockout);
        state.Until = now + lockout;
    }
}

void TLoginThrottle::Failed(const QString &address, const QString &name)
{
    std::lock_guard lock(FMutex);
    const TSteadyTime now = FClock();
    Prune(now);
    Fail(FStates[NameKey(address, name)], FLimits.MaxFailures, now);
    // The address has a limit AddressFactor times higher, as failures under all names from it add
    // up here.
    Fail(FStates[address], FLimits.MaxFailures * FLimits.AddressFactor, now);
}

void TLoginThrottle::Succeeded(const QString &address, const QString &name)
{
    // only this name's count: another user's success at the address clears nothing of
    // a guesser's, and the address's own count only fades
    std::lock_guard lock(FMutex);
    FStates.erase(NameKey(address, name));
}

void TLoginThrottle::Prune(TSteadyTime now)
{
    // bounded memory against a flood of addresses: drop what no longer counts
    if (FStates.size() < 10000)
        return;
    std::erase_if(FStates, [&](const auto &entry) {
        // An entry with a running check stays, or End would not find the slot it has to release.
        // One still locked out stays too: its Until lies ahead, so the difference is negative.
        return entry.second.Checking == 0 && now - std::max(entry.second.Last, entry.second.Until) > FLimits.Window;
    });
}

} // namespace kivo::server
