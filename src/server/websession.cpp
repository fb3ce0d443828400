/*
 * Decides who stands behind a web request and whether that caller may go on, and starts and ends
 * browser sessions. Check tries the session cookie through Session and otherwise basic
 * credentials, and both paths end in the same TWebCheck. SignIn checks a password, stores a new
 * session under the hash of its id and hands out the id itself for SetCookie to send; later
 * requests bring it back to be hashed for the lookup. The object holds no session state of its
 * own, so every decision rests on what the store returns at that moment.
 */
#include "websession.h"
#include "serverlog.h"

#include "platform/clock.h"

#include <QCryptographicHash>
#include <httplib.h>
#include <sodium.h>

namespace kivo::server {

namespace {

// An empty list of roles lets nobody in.
bool RoleIn(TRole role, const std::vector<TRole> &roles)
{
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Caller stays unset, which is what Check and SignIn test to see a refusal.
TWebCheck Refused(TWebRefusal refusal, const QString &text)
{
    TWebCheck check;
    check.Refusal = refusal;
    check.Text = text;
    return check;
}

const QString RoleText = QStringLiteral("this needs another role");

// The web side's view of a password check, with the texts for missing and wrong credentials.
TWebCheck FromAuth(const TAuthResult &auth, const QString &missing, const QString &wrong)
{
    TWebCheck check;
    check.Auth = auth;
    switch (auth.Outcome) {
    case TAuthOutcome::Granted:
        // A caller by password has no session, so the hash and CSRF token stay empty; SignIn
        // replaces this value once it has stored a session.
        check.Caller = TWebCaller{auth.User, false, {}, {}};
        break;
    case TAuthOutcome::NoCredentials:
        check.Refusal = TWebRefusal::NotSignedIn;
        check.Text = missing;
        break;
    case TAuthOutcome::WrongCredentials:
        check.Refusal = TWebRefusal::NotSignedIn;
        check.Text = wrong;
        break;
    case TAuthOutcome::Throttled:
        check.Refusal = TWebRefusal::Throttled;
        check.Text = QStringLiteral("too many failed sign-ins from this address; try again later");
        break;
    case TAuthOutcome::Disabled:
        check.Refusal = TWebRefusal::Forbidden;
        check.Text = QStringLiteral("this user is disabled");
        break;
    case TAuthOutcome::RoleRefused:
        check.Refusal = TWebRefusal::Forbidden;
        check.Text = QStringLiteral("the web side is for viewers and admins");
        break;
    // A store failure must not look like a wrong password, so it has a refusal of its own and goes
    // to the log.
    case TAuthOutcome::StoreFailed:
        Log("cannot read the user table: " + auth.Error);
        check.Refusal = TWebRefusal::StoreFailed;
        check.Text = StoreProblem(auth.Error);
        break;
    }
    return check;
}

} // namespace

QDateTime ServerClock() { return QtFromDateTime(Now()).toUTC(); }

// 256 bits at 6 bits a character give 43 characters without padding. The alphabet has no ";" or
// "=", so CookieValue gets the id back whole. SignIn also uses this for CSRF tokens.
QByteArray NewSessionId()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // The length is given because the random bytes may include zeros, which would end a C string
    // early.
    const QByteArray id = QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes)
                              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    sodium_memzero(bytes, sizeof bytes);
    return id;
}

// Gives 32 raw bytes, not hex text. The same id must always give the same hash, as the store is
// searched by it; a salt would break that.
QByteArray SessionIdHash(const QByteArray &id) { return QCryptographicHash::hash(id, QCryptographicHash::Sha256); }

QByteArray CookieValue(const std::string &header, const char *name)
{
    for (const QByteArray &part : QByteArray::fromStdString(header).split(';')) {
        const QByteArray pair = part.trimmed();
        const qsizetype equals = pair.indexOf('=');
        // Only the first "=" splits a pair, so "a=1; b=x=y" gives "x=y" for b. Parts without a
        // name are skipped, and the first match wins.
        if (equals > 0 && pair.left(equals).trimmed() == name)
            return pair.mid(equals + 1).trimmed();
    }
    return {};
}

// The store and the authenticator are kept by reference and must outlive this object.
TWebAuth::TWebAuth(TServerStore &store, TAuthenticator &auth, TSessionLimits limits, bool secureCookies)
    : FStore(store), FAuth(auth), FLimits(limits), FSecure(secureCookies)
{
}

TWebCheck TWebAuth::Check(const httplib::Request &request, const std::vector<TRole> &roles, bool stateChanging)
{
    const QByteArray id = CookieValue(request.get_header_value("Cookie"), SessionCookie);
    // a script's basic credentials count when no session cookie came along
    if (!id.isEmpty() && (request.get_header_value("Authorization").empty() || !stateChanging)) {
        TWebCheck check = Session(id, roles);
        if (check.Caller && stateChanging) {
            const QByteArray sent = QByteArray::fromStdString(request.get_header_value("X-CSRF-Token"));
            const QByteArray csrf = check.Caller->Csrf.toLatin1();
            // sodium_memcmp reads the same number of bytes from both sides, so the sizes must
            // match first. Its time does not depend on where the bytes differ, unlike a plain
            // comparison.
            if (sent.size() != csrf.size() || sodium_memcmp(sent.constData(), csrf.constData(), size_t(csrf.size())) != 0)
                return Refused(TWebRefusal::Csrf, QStringLiteral("missing or wrong CSRF token"));
        }
        // A session's refusal is final only when no Authorization header came along; otherwise the
        // basic credentials below decide and that refusal is dropped.
        if (check.Caller || request.get_header_value("Authorization").empty())
            return check;
    }
    // The authenticator is asked for both web roles, not for the narrower list in roles, so a
    // viewer with a correct password on an admin page is told that another role is needed.
    TWebCheck check = FromAuth(FAuth.Basic(request, {TRole::Viewer, TRole::Admin}),
                               QStringLiteral("sign in as a viewer or admin"),
                               QStringLiteral("wrong user name or password"));
    if (check.Caller && !RoleIn(check.Caller->User.Role, roles))
        return Refused(TWebRefusal::Forbidden, RoleText);
    return check;
}

// Age, disabled flag and role are tested in that order, and the use is recorded only after all of
// them pass, so a refused request does not prolong a session.
TWebCheck TWebAuth::Session(const QByteArray &id, const std::vector<TRole> &roles)
{
    const QByteArray hash = SessionIdHash(id);
    QString error;
    const std::optional<TWebSession> session = FStore.FindSession(hash, &error);
    // No session can mean an unknown id or a failed read; only the error text tells them apart.
    if (!session) {
        if (!error.isEmpty()) {
            Log("cannot read the sessions: " + error);
            return Refused(TWebRefusal::StoreFailed, StoreProblem(error));
        }
        return Refused(TWebRefusal::NotSignedIn, QStringLiteral("signed out; sign in again"));
    }
    const QDateTime now = ServerClock();
    // With the default idle limit a gap of 1800 seconds still passes and 1801 does not. Created is
    // never moved on, so the absolute limit ends even a busy session. The request is refused
    // whether or not the removal succeeds.
    if (session->LastSeen.secsTo(now) > FLimits.Idle.count() || session->Created.secsTo(now) > FLimits.Absolute.count()) {
        FStore.RemoveSession(hash, &error);
        return Refused(TWebRefusal::NotSignedIn, QStringLiteral("the session expired; sign in again"));
    }
    if (session->User.Disabled)
        return Refused(TWebRefusal::Forbidden, QStringLiteral("this user is disabled"));
    if (!RoleIn(session->User.Role, roles))
        return Refused(TWebRefusal::Forbidden, RoleText);
    // the idle time counts from the last request; a write a minute is enough for that
    if (session->LastSeen.secsTo(now) >= 60 && !FStore.TouchSession(hash, now, &error))
        Log("cannot record a session's use: " + error);
    // A failed write of the last use does not refuse the caller; the session just goes on aging
    // from the older time.
    TWebCheck check;
    check.Caller = TWebCaller{session->User, true, hash, session->Csrf};
    return check;
}

// sessionId must not be null. Use its value only when the result has a Caller: it is already set
// when storing the session fails.
TWebCheck TWebAuth::SignIn(const httplib::Request &request, const QString &name, const QByteArray &password,
                           QByteArray *sessionId)
{
    // the old cookie's session ends here: a signed-in browser never keeps an id it had before
    const QByteArray old = CookieValue(request.get_header_value("Cookie"), SessionCookie);
    QString error;
    // This comes before the password check, so a failed sign-in ends the old session too.
    if (!old.isEmpty())
        FStore.RemoveSession(SessionIdHash(old), &error);
    // auditors sign in to see their own activity; every other page and endpoint refuses them
    TWebCheck check = FromAuth(FAuth.Password(name, password, QString::fromStdString(request.remote_addr),
                                              {TRole::Viewer, TRole::Admin, TRole::Auditor}),
                               QStringLiteral("Invalid user name or password"),
                               QStringLiteral("Invalid user name or password"));
    if (!check.Caller)
        return check;
    const QDateTime now = ServerClock();
    // Session removes only an expired session whose cookie comes back; this call is for those that
    // never do. At 12:00 the default limits give 11:30 for the last use and 00:00 for the
    // creation.
    FStore.RemoveExpiredSessions(now.addSecs(-FLimits.Idle.count()), now.addSecs(-FLimits.Absolute.count()), &error);
    TWebSession session;
    *sessionId = NewSessionId();
    session.IdHash = SessionIdHash(*sessionId);
    // The CSRF token is drawn separately, so knowing it tells nothing about the session id.
    session.Csrf = QString::fromLatin1(NewSessionId());
    session.Created = now;
    session.LastSeen = now;
    session.User = check.Auth.User;
    // Refused builds a fresh result, so the Caller that the password check had set is gone and
    // nobody counts as signed in without a stored session.
    if (!FStore.AddSession(session, &error)) {
        Log("cannot store a session: " + error);
        return Refused(TWebRefusal::StoreFailed, StoreProblem(error));
    }
    Log(QStringLiteral("%1 signed in from %2").arg(name, QString::fromStdString(request.remote_addr)));
    check.Caller = TWebCaller{session.User, true, session.IdHash, session.Csrf};
    return check;
}

// A caller by basic authentication has no session to remove, so this succeeds and leaves *error
// alone.
bool TWebAuth::SignOut(const TWebCaller &caller, QString *error)
{
    return !caller.ByCookie || FStore.RemoveSession(caller.IdHash, error);
}

// Over HTTPS, the server's own or a trusted proxy's (the HTTP layer keeps that header
// for them alone), the cookie never travels in the clear.
bool TWebAuth::Secure(const httplib::Request &request) const
{
    return FSecure || request.get_header_value("X-Forwarded-Proto") == "https";
}

std::string TWebAuth::SetCookie(const httplib::Request &request, const QByteArray &sessionId) const
{
    // Without Max-Age the browser keeps the cookie only for its own session; the real limits are
    // enforced in Session. HttpOnly hides the id from page scripts.
    return std::string(SessionCookie) + "=" + sessionId.toStdString() + "; Path=/; HttpOnly; SameSite=Strict"
           + (Secure(request) ? "; Secure" : "");
}

std::string TWebAuth::ClearCookie(const httplib::Request &request) const
{
    // The name and path must match those in SetCookie, or the browser would keep the old cookie.
    // This only builds the header; SignOut removes the stored session.
    return std::string(SessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"
           + (Secure(request) ? "; Secure" : "");
}

} // namespace kivo::server
