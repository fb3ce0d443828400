#pragma once
// Who calls the web side: a browser by its session cookie, or a script by HTTP basic
// authentication. Sessions live in the store (several serve processes may share one
// database); the cookie holds a random 256-bit id, the store only its hash.
#include "serverauth.h"
#include "serverstore.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

inline constexpr const char *SessionCookie = "kivo_session";

struct TSessionLimits {
    std::chrono::seconds Idle = std::chrono::minutes(30);
    std::chrono::seconds Absolute = std::chrono::hours(12);
};

// The server's clock in UTC, from the program's clock seam (tests pin it).
QDateTime ServerClock();

// A new session id: 32 random bytes as base64url text.
QByteArray NewSessionId();
// What the store keeps of an id.
QByteArray SessionIdHash(const QByteArray &id);
// The value of cookie name in a Cookie header; empty when it has none.
QByteArray CookieValue(const std::string &header, const char *name);

// A caller the web side let in.
struct TWebCaller {
    TUser User;
    bool ByCookie = false; // false: basic authentication
    QByteArray IdHash;     // ByCookie: the session's
    QString Csrf;
};

enum class TWebRefusal { None, NotSignedIn, Forbidden, Csrf, Throttled, StoreFailed };

struct TWebCheck {
    std::optional<TWebCaller> Caller;
    TWebRefusal Refusal = TWebRefusal::None;
    QString Text; // one line for the answer
    TAuthResult Auth; // basic authentication's result, for its challenge and Retry-After
};

class TWebAuth {
public:
    TWebAuth(TServerStore &store, TAuthenticator &auth, TSessionLimits limits, bool secureCookies);

    // The caller of request for one of roles: a live session of the cookie, else basic
    // credentials. stateChanging: a cookie caller must send the session's CSRF token.
    TWebCheck Check(const httplib::Request &request, const std::vector<TRole> &roles, bool stateChanging);

    // Sign-in with name and password (the failed-login throttle applies): a new
    // session, any session of the request's old cookie removed. *sessionId is the
    // cookie's value.
    TWebCheck SignIn(const httplib::Request &request, const QString &name, const QByteArray &password,
                     QByteArray *sessionId);
    bool SignOut(const TWebCaller &caller, QString *error);

    // Set-Cookie values that set and clear the session cookie.
    std::string SetCookie(const httplib::Request &request, const QByteArray &sessionId) const;
    std::string ClearCookie(const httplib::Request &request) const;

private:
    TWebCheck Session(const QByteArray &id, const std::vector<TRole> &roles);

    TServerStore &FStore;
    TAuthenticator &FAuth;
    TSessionLimits FLimits;
    bool Secure(const httplib::Request &request) const;
    bool FSecure;
};

} // namespace kivo::server
