#pragma once
// Who sends a request: HTTP basic authentication against the user table, for the
// device protocol and the report API alike, with the verification cache and the
// throttle of failed logins per peer address.
#include "passwords.h"
#include "serverstore.h"

#include <array>
#include <mutex>
#include <QString>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

enum class TAuthOutcome {
    Granted,
    NoCredentials,    // no usable Authorization header
    WrongCredentials, // unknown user or wrong password
    Throttled,        // too many failures from this address; RetryAfter says how long
    Disabled,         // right password, but an admin disabled the user
    RoleRefused,      // right password, but the role may not do this
    StoreFailed       // the user table could not be read
};

struct TAuthResult {
    TAuthOutcome Outcome = TAuthOutcome::NoCredentials;
    TUser User; // when the password was right
    std::chrono::seconds RetryAfter{0};
    QString Error; // StoreFailed: why
};

class TAuthenticator {
public:
    explicit TAuthenticator(TServerStore &store, TThrottleLimits limits = {}, TSteadyClock clock = {});

    // The request's basic credentials, checked for one of roles.
    TAuthResult Basic(const httplib::Request &request, std::initializer_list<TRole> roles);
    // The same from the header's value and the peer address.
    TAuthResult Basic(const std::string &authorization, const QString &address, std::initializer_list<TRole> roles);
    // A name and password from a sign-in form, with the same cache and throttle.
    TAuthResult Password(const QString &name, const QByteArray &password, const QString &address,
                         std::initializer_list<TRole> roles);

private:
    // The answer for a name or address locked out after failed logins, if it is.
    std::optional<TAuthResult> Throttled(const QString &address, const QString &name);
    static TAuthResult ThrottledFor(std::chrono::seconds wait);

    TServerStore &FStore;
    TVerifiedCache FCache;
    TLoginThrottle FThrottle;
    QString FDummyHash; // checked for unknown users, so they take as long as known ones
    // The passwords of one name are checked one after another (striped by name): a
    // guess waits for the one before it to be counted, and the tablets of one account
    // signing in at once wait for the first check, then pass by the cache.
    std::array<std::mutex, 64> FNameLocks;
};

// user:password of a "Basic" Authorization value (the scheme name in any case); none
// when it is no such value.
std::optional<std::pair<QString, QByteArray>> BasicCredentials(const std::string &authorization);

// The answers every protocol gives to a failed authentication: 401 (the device shows
// "Invalid Username or Password"), 429 with Retry-After, 403, 500. body: the text of the
// answer. challenge: the 401 carries a WWW-Authenticate, which makes a browser ask for a
// password and then send it with every request to this server, even one another site
// makes it send; only for those who need it to be asked.
void AnswerAuthFailure(const TAuthResult &result, httplib::Response &response, const std::string &body,
                       const char *contentType, bool challenge = true);

} // namespace kivo::server
