/*
 * Checks the name and password a request brings and turns a failure into an HTTP answer. Both
 * Basic overloads reduce a request to a name, a password and a peer address and hand these to
 * Password, which decides: the throttle first, then the user table, then the cache of verified
 * passwords, and only then a full password check. Wrong tries are counted in the throttle, which
 * the next try consults.
 */
#include "serverauth.h"
#include "serverlog.h"

#include <httplib.h>

namespace kivo::server {

std::optional<std::pair<QString, QByteArray>> BasicCredentials(const std::string &authorization)
{
    // the scheme name is case-insensitive (RFC 7235); blanks may follow it
    const QByteArray header = QByteArray::fromStdString(authorization).trimmed();
    const qsizetype blank = header.indexOf(' ');
    // A bare "Basic" has no blank left once trimmed, so it ends here too.
    if (blank <= 0 || header.left(blank).compare("basic", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(header.mid(blank + 1).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // The first colon splits, so a password may hold colons itself: "ann:a:b" gives ann and "a:b".
    // An empty name is refused, an empty password is not.
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon <= 0)
        return std::nullopt;
    return std::make_pair(QString::fromUtf8(decoded.decoded.left(colon)), decoded.decoded.mid(colon + 1));
}

TAuthenticator::TAuthenticator(TServerStore &store, TThrottleLimits limits, TSteadyClock clock)
    : FStore(store), FCache(std::chrono::minutes(5), clock), FThrottle(limits, clock),
      FDummyHash(HashPassword(QByteArrayLiteral("no such user")))
{
}

TAuthResult TAuthenticator::ThrottledFor(std::chrono::seconds wait)
{
    TAuthResult result;
    result.Outcome = TAuthOutcome::Throttled;
    result.RetryAfter = wait;
    return result;
}

std::optional<TAuthResult> TAuthenticator::Throttled(const QString &address, const QString &name)
{
    const auto wait = FThrottle.Refused(address, name);
    if (!wait)
        return std::nullopt;
    return ThrottledFor(*wait);
}

TAuthResult TAuthenticator::Basic(const httplib::Request &request, std::initializer_list<TRole> roles)
{
    return Basic(request.get_header_value("Authorization"), QString::fromStdString(request.remote_addr), roles);
}

TAuthResult TAuthenticator::Basic(const std::string &authorization, const QString &address,
                                  std::initializer_list<TRole> roles)
{
    const auto credentials = BasicCredentials(authorization);
    if (!credentials) {
        TAuthResult result;
        result.Outcome = TAuthOutcome::NoCredentials;
        return result;
    }
    return Password(credentials->first, credentials->second, address, roles);
}

TAuthResult TAuthenticator::Password(const QString &name, const QByteArray &password, const QString &address,
                                     std::initializer_list<TRole> roles)
{
    if (auto throttled = Throttled(address, name))
        return *throttled;
    TAuthResult result;
    QString error;
    const std::optional<TUser> user = FStore.FindUser(name, &error);
    // No user and an empty error is an unknown name, which goes on to the password check like a
    // known one.
    if (!user && !error.isEmpty()) {
        result.Outcome = TAuthOutcome::StoreFailed;
        result.Error = error;
        return result;
    }
    // a password that passed recently is no guess: no wait, no count
    bool right = user && FCache.Cached(user->PasswordHash, password);
    if (!right) {
        // Two names whose hashes agree modulo the array's size share a mutex, which only makes one
        // wait for the other.
        const std::lock_guard nameLock(FNameLocks[qHash(name) % FNameLocks.size()]);
        // the tries before this one are counted now
        if (auto throttled = Throttled(address, name))
            return *throttled;
        // Whoever held the lock before may have verified this very password in the meantime.
        right = user && FCache.Cached(user->PasswordHash, password);
        if (!right) {
            // A Begin that returns a wait leaves without End; End below pairs with a Begin that
            // let the check go ahead.
            if (const auto wait = FThrottle.Begin(address))
                return ThrottledFor(*wait);
            // For an unknown name the comma operator runs the dummy check for its duration only
            // and drops its result, so right stays false.
            right = user ? FCache.Verify(user->PasswordHash, password) : (VerifyPassword(FDummyHash, password), false);
            if (!right)
                FThrottle.Failed(address, name);
            FThrottle.End(address);
        }
    }
    if (!right) {
        Log(QStringLiteral("failed login as %1 from %2").arg(name, address));
        result.Outcome = TAuthOutcome::WrongCredentials;
        return result;
    }
    // Disabled and RoleRefused are told apart only after the password proved right, so a wrong
    // password reveals neither; both still count as a success for the throttle.
    FThrottle.Succeeded(address, name);
    result.User = *user;
    if (user->Disabled)
        result.Outcome = TAuthOutcome::Disabled;
    else if (std::find(roles.begin(), roles.end(), user->Role) == roles.end())
        result.Outcome = TAuthOutcome::RoleRefused;
    else
        result.Outcome = TAuthOutcome::Granted;
    return result;
}

void AnswerAuthFailure(const TAuthResult &result, httplib::Response &response, const std::string &body,
                       const char *contentType, bool challenge)
{
    switch (result.Outcome) {
    case TAuthOutcome::Throttled:
        response.status = 429;
        response.set_header("Retry-After", std::to_string(result.RetryAfter.count()));
        break;
    case TAuthOutcome::Disabled:
    case TAuthOutcome::RoleRefused:
        response.status = 403;
        break;
    case TAuthOutcome::StoreFailed:
        Log("cannot read the user table: " + result.Error);
        response.status = 500;
        break;
    // NoCredentials and WrongCredentials end here. Granted would as well, so callers must pass
    // failures only.
    default:
        response.status = 401;
        if (challenge)
            response.set_header("WWW-Authenticate", "Basic realm=\"kivo-server\", charset=\"UTF-8\"");
        break;
    }
    response.set_content(body, contentType);
}

} // namespace kivo::server
