// The web side of kivo-server over a real loopback server and both engines: sessions,
// CSRF, roles, reference edits, exports, the summary page and the static files.
#include "serverfixture.h"

#include "foundation/kivolookupauditorunit.h"
#include "reporting/kivoauditsummaryunit.h"
#include "server/websession.h"

#include <QDir>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace kivo::test {

namespace {

} // namespace

// Each test gets its own running server with a small web folder. Two kinds of caller appear: a
// browser session, from SignIn, which carries a cookie and a CSRF token through Get and Send, and
// a caller with basic credentials, from Client(user, Password). Tests check what the server
// answers and often look into Store as well, so that a refusal is also shown to have changed
// nothing.
class WebApiTest : public ServerTest {
protected:
    void SetUp() override
    {
        // The base's set-up comes before anything that uses the fixture's folder or starts its
        // server.
        ServerTest::SetUp();
        const QString web = MakeWebFolder();
        // Gives the static file test a stylesheet to fetch, so that the CSS content type can be
        // checked.
        WriteFile("web/assets/kivo.css", "body {}");
        // The link lies inside the web folder and points at a file outside it. It is asserted
        // because without the link the later 404 for /assets/link.txt would pass merely for want
        // of a file.
        ASSERT_TRUE(QFile::link(QDir(Dir()).filePath("secret.txt"), QDir(web).filePath("assets/link.txt")));
        TServeOptions options;
        options.WebDir = web;
        StartServer(options);
    }

    // Sends the cookie and no basic credentials, so the answer rests on the session alone.
    httplib::Result Get(const TSignedIn &session, const std::string &path)
    {
        return Client().Get(path, {{"Cookie", session.Cookie}});
    }

    // A state-changing request by the session; csrf empty: none sent.
    httplib::Result Send(const TSignedIn &session, const std::string &method, const std::string &path,
                         const std::string &body, const std::string &csrf, const char *type = "application/json")
    {
        // As in Get, the cookie is the only credential. The type parameter lets a test send a body
        // under a content type the endpoint refuses.
        httplib::Headers headers{{"Cookie", session.Cookie}};
        // An empty token leaves the header out altogether instead of sending it blank, which keeps
        // "no token" a different case from "wrong token".
        if (!csrf.empty())
            headers.emplace("X-CSRF-Token", csrf);
        return Request(Client(), method, path, headers, body, type);
    }

    // Reports as a device does, without credentials, and returns the first CR LF line of the
    // answer, which is the hash of the reference data. The report also leaves a device in the
    // store, with auditor 711 and area 268; the device test relies on that side effect.
    QString StateReportHash()
    {
        const auto report = Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD&ip=10.0.0.5&audits=0"
                                         "&lastauditorid=711&lastpcaid=268&version=4.12.2");
        return QString::fromStdString(Body(report)).section("\r\n", 0, 0);
    }
};

// Follows one session from sign-in to sign-out, looking at the cookie, at the store and at what
// the cookie opens before and after.
TEST_P(WebApiTest, SignInSetsAStrictHttpOnlyCookieAndSignOutEndsTheSessionForGood)
{
    const TSignedIn session = SignIn("vera");
    // over plain HTTP no Secure flag (the browser would drop the cookie)
    EXPECT_EQ(session.SetCookie.find("kivo_session="), 0u) << session.SetCookie;
    for (const char *attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"})
        EXPECT_NE(session.SetCookie.find(attribute), std::string::npos) << attribute << " in " << session.SetCookie;
    EXPECT_EQ(session.SetCookie.find("Secure;"), std::string::npos);
    // 256 random bits as base64url: 43 characters
    EXPECT_EQ(session.Cookie.size(), std::string("kivo_session=").size() + 43);

    // the store keeps the id's hash only
    const QByteArray id = QByteArray::fromStdString(session.Cookie.substr(session.Cookie.find('=') + 1));
    QString error;
    // Both lookups are needed: the second alone would also pass if no session had been stored.
    // Together they show that the key in the store is not the value the browser sends.
    EXPECT_TRUE(Store->FindSession(SessionIdHash(id), &error));
    EXPECT_FALSE(Store->FindSession(id, &error));

    const auto me = Get(session, "/api/me");
    ASSERT_EQ(Status(me), 200) << Body(me);
    EXPECT_EQ(Json(me)["name"].toString(), "vera");
    EXPECT_EQ(Json(me)["role"].toString(), "viewer");
    // The page can fetch its token again from here after a reload: it is the one handed out at
    // sign-in, not a new one.
    EXPECT_EQ(Json(me)["csrf"].toString().toStdString(), session.Csrf);

    // Signing out is a state change like any other, so it carries the token and a JSON body,
    // although the body says nothing.
    const auto out = Send(session, "DELETE", "/api/session", "{}", session.Csrf);
    EXPECT_EQ(Status(out), 204) << Body(out);
    // A Max-Age of 0 makes the browser drop its cookie at once. The next check shows that the
    // sign-out does not depend on this, since the session has left the store too.
    EXPECT_NE(Header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(Store->FindSession(SessionIdHash(id), &error));
    // a copy of the cookie kept by someone else opens nothing afterwards
    EXPECT_EQ(Status(Get(session, "/api/me")), 401);
    // The same dead cookie gets 401 from the API, but a page answers with a redirect.
    EXPECT_EQ(Status(Get(session, "/")), 302);

    // a second sign-in never gets the same id
    EXPECT_NE(SignIn("vera").Cookie, session.Cookie);
}

// An auditor signs in to one page, their own activity; everything else stays closed to
// them, and the activity they get is their own observer's only.
TEST_P(WebApiTest, AnAuditorSignsInToTheirOwnActivityOnly)
{
    // The pushed audit is rtolver's, and the counts below rest on it: one line for rtolver, none
    // for sdanvik, one for the viewer.
    ASSERT_EQ(Body(Push(AuditBody("Own audit"))), "result=1");
    const TSignedIn auditor = SignIn("rtolver");
    EXPECT_EQ(Json(Get(auditor, "/api/me"))["role"].toString(), "auditor");
    // The session is valid, so the refusal is 403 and not the 401 or the redirect that a caller
    // without a session gets.
    for (const char *refused : {"/", "/audits", "/devices", "/users", "/api/compliance?group=pca", "/api/audits",
                                "/api/trend", "/api/indicators", "/api/filters"})
        EXPECT_EQ(Status(Get(auditor, refused)), 403) << refused;
    EXPECT_EQ(Status(Get(auditor, "/activity")), 200);
    const QJsonObject own = Json(Get(auditor, "/api/auditors?year=2026")).object();
    EXPECT_TRUE(own["own"].toBool());
    ASSERT_EQ(own["auditors"].toArray().size(), 1) << QJsonDocument(own).toJson().toStdString();
    EXPECT_EQ(own["auditors"][0]["name"].toString(), "rtolver");
    EXPECT_EQ(own["auditors"][0]["audits"].toInt(), 1);
    // another auditor sees nobody's line but their own, here none
    const QJsonObject other = Json(Get(SignIn("sdanvik"), "/api/auditors?year=2026")).object();
    // An auditor without audits gets an empty list with the flag set, not a refusal.
    EXPECT_TRUE(other["own"].toBool());
    EXPECT_TRUE(other["auditors"].toArray().isEmpty());
    // a viewer sees everyone
    const QJsonObject all = Json(Get(SignIn("vera"), "/api/auditors?year=2026")).object();
    EXPECT_FALSE(all["own"].toBool());
    EXPECT_EQ(all["auditors"].toArray().size(), 1);
}

// The order matters, because failures add up by name over the whole test. For vera they are
// "wrong", "wrong again" and "wrong once more", with no successful sign-in between them that could
// affect the count.
TEST_P(WebApiTest, SignInRefusesWrongPasswordsDisabledUsersAndIsThrottled)
{
    // The password is right here, so the 403 comes from the disabled account and not from a failed
    // check.
    EXPECT_EQ(Status(SignInRequest("gone", Password)), 403); // disabled
    const auto wrong = SignInRequest("vera", "wrong");
    EXPECT_EQ(Status(wrong), 401);
    EXPECT_EQ(Json(wrong)["error"].toString(), "Invalid user name or password");
    EXPECT_TRUE(Header(wrong, "Set-Cookie").empty());
    // An unknown name gets the same status as a wrong password, so the status does not tell which
    // names exist.
    EXPECT_EQ(Status(SignInRequest("nobody", Password)), 401);
    // The body's type is refused, and that does not count as a failure of vera. If it did, the
    // count would reach three at "wrong again", and "wrong once more" would meet 429 instead of
    // 401.
    EXPECT_EQ(Status(Client().Post("/api/session", "name=vera", "application/x-www-form-urlencoded")), 415);
    // the third failure of a name at this address (the fixture's limit) locks that name
    // out there, right password or not; other names go on
    EXPECT_EQ(Status(SignInRequest("vera", "wrong again")), 401);
    EXPECT_EQ(Status(SignInRequest("vera", "wrong once more")), 401);
    // The third failure itself was still answered 401; the lock shows from the next attempt on,
    // and Retry-After tells the client when to come back.
    const auto locked = SignInRequest("vera", Password);
    EXPECT_EQ(Status(locked), 429);
    EXPECT_FALSE(Header(locked, "Retry-After").empty());
    EXPECT_EQ(Status(SignInRequest("boss", Password)), 200);
}

// Two limits are tested apart by moving the server's clock: the idle one with a session left alone
// for too long, the absolute one with a session that never rests long enough to fall idle.
TEST_P(WebApiTest, SessionsExpireWhenIdleAndAfterTwelveHoursWhateverTheUse)
{
    const TSignedIn idle = SignIn("vera");
    // Each 29 minute step stays just under the idle limit, and the request after it starts the
    // idle time anew.
    AdvanceClock(29 * 60);
    EXPECT_EQ(Status(Get(idle, "/api/me")), 200);
    AdvanceClock(29 * 60); // 58 minutes in, but used 29 minutes ago
    EXPECT_EQ(Status(Get(idle, "/api/me")), 200);
    // The session is now 89 minutes old, far from twelve hours, so only the 31 minutes since its
    // last use can have ended it.
    AdvanceClock(31 * 60);
    EXPECT_EQ(Status(Get(idle, "/api/me")), 401);
    EXPECT_EQ(Status(Get(idle, "/api/me")), 401) << "an expired session stays gone";

    const TSignedIn busy = SignIn("boss");
    // 36 steps of 20 minutes make 720 minutes, so the last request in the loop falls at twelve
    // hours exactly and is still answered. The gaps of 20 minutes keep the idle limit out of play.
    for (int i = 0; i < 12 * 3; ++i) {
        AdvanceClock(20 * 60);
        ASSERT_EQ(Status(Get(busy, "/api/me")), 200) << "after " << (i + 1) * 20 << " minutes";
    }
    // Another 61 seconds is nothing to the idle limit, so the 401 can only come from the session's
    // age.
    AdvanceClock(61);
    EXPECT_EQ(Status(Get(busy, "/api/me")), 401);
}

// Whoever knows a cookie that was in the browser before the sign-in must not share the session
// that the sign-in creates. Hence the id is new each time, whether the old one was made up or
// really issued.
TEST_P(WebApiTest, ACookieFromBeforeSignInIsNeverKept)
{
    // a planted id that was never issued
    const std::string planted = "kivo_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The second argument is the cookie the browser already holds and sends along with the sign-in
    // request.
    const TSignedIn victim = SignIn("vera", planted);
    EXPECT_NE(victim.Cookie, planted);
    EXPECT_EQ(Status(Client().Get("/api/me", {{"Cookie", planted}})), 401);
    // an id issued before: signing in again ends it
    const TSignedIn again = SignIn("boss", victim.Cookie);
    EXPECT_NE(again.Cookie, victim.Cookie);
    // The old session was vera's and the new sign-in boss's: presenting a live cookie at sign-in
    // ends its session even when another user signs in.
    EXPECT_EQ(Status(Get(victim, "/api/me")), 401);
    EXPECT_EQ(Status(Get(again, "/api/me")), 200);
}

// The refused attempts come first and the accepted ones last, all on the same switch. Reading the
// switch from the store in between shows that a refusal happens before the change and not after
// it.
TEST_P(WebApiTest, StateChangesByCookieNeedTheSessionsCsrfTokenAndAJsonBody)
{
    const TSignedIn admin = SignIn("boss");
    const std::string body = R"({"on":true})";
    const auto none = Send(admin, "PUT", "/api/maintenance", body, "");
    EXPECT_EQ(Status(none), 403);
    EXPECT_EQ(Json(none)["error"].toString(), "missing or wrong CSRF token");
    const TSignedIn other = SignIn("vera");
    // This token is genuine but belongs to vera's session, so the check has to compare with the
    // token of the session in the cookie, not just with any issued one.
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/maintenance", body, other.Csrf)), 403) << "another session's token";
    // The right token without its first character: a partial match is no match.
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/maintenance", body, admin.Csrf.substr(1))), 403);
    QString error;
    EXPECT_EQ(Store->Maintenance(&error), false) << "nothing changed yet";
    // Without this rule another site could sign the user out.
    EXPECT_EQ(Status(Send(admin, "DELETE", "/api/session", "{}", "")), 403);
    EXPECT_EQ(Status(Get(admin, "/api/me")), 200) << "a sign-out without the token signs nobody out";

    // a cross-site form can send neither the token nor JSON; basic credentials need JSON too
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/maintenance", "on=true", admin.Csrf, "application/x-www-form-urlencoded")),
              415);
    // Basic credentials are right here and the user is an admin, so only the content type can be
    // the reason for the 415.
    EXPECT_EQ(Status(Client("boss", Password).Put("/api/maintenance", "on=true", "text/plain")), 415);
    EXPECT_EQ(Store->Maintenance(&error), false);

    EXPECT_EQ(Status(Send(admin, "PUT", "/api/maintenance", body, admin.Csrf)), 204);
    EXPECT_EQ(Store->Maintenance(&error), true);
    // With basic credentials and a JSON body no token is asked for, since the token belongs to a
    // cookie session. This also turns maintenance off again.
    EXPECT_EQ(Status(Client("boss", Password).Put("/api/maintenance", R"({"on":false})", "application/json")), 204);
    EXPECT_EQ(Store->Maintenance(&error), false);
}

// Goes through a table of endpoints and pages and tries each row as a viewer, an admin, an
// auditor, nobody, and a viewer's session. A new endpoint is covered by adding a row with the
// least role it lets in.
TEST_P(WebApiTest, EveryEndpointAndPageChecksTheRoleOnTheServer)
{
    // The rows for a single audit and its summary need one that exists; otherwise a permitted
    // caller would get 404 and the row would fail.
    ASSERT_EQ(Body(Push(AuditBody("Ward West"))), "result=1");
    const std::string audit = std::to_string(Audits().front().Id);
    // The order is part of the meaning: role >= c.least compares these values, so a stronger role
    // must come after a weaker one.
    enum TWho { Viewer, Admin };
    // The page flag decides only what a caller without credentials gets: a redirect for a page, a
    // 401 for the API.
    const struct {
        const char *method;
        std::string path;
        const char *body;
        TWho least; // the least role let in
        bool page;
    } cases[] = {
        {"GET", "/api/me", "", Viewer, false},
        {"GET", "/api/compliance?group=pca", "", Viewer, false},
        {"GET", "/api/filters", "", Viewer, false},
        {"GET", "/api/audits", "", Viewer, false},
        {"GET", "/api/audits/" + audit, "", Viewer, false},
        {"GET", "/api/devices", "", Viewer, false},
        {"GET", "/api/export/compliance.csv?group=hcp", "", Viewer, false},
        {"GET", "/api/export/compliance.xlsx?group=hcp", "", Viewer, false},
        {"GET", "/api/export/observations.csv", "", Viewer, false},
        {"PUT", "/api/devices/00:11:22:33:44:55/blocked", R"({"blocked":false})", Admin, false},
        {"GET", "/api/reference", "", Admin, false},
        {"PUT", "/api/reference/BENCHMARKS/268", R"({"value":"80"})", Admin, false},
        {"POST", "/api/reference/Notes", R"({"value":"Door closed"})", Admin, false},
        {"DELETE", "/api/reference/BENCHMARKS/269", "{}", Admin, false},
        {"GET", "/api/reference.ini", "", Admin, false},
        {"GET", "/api/users", "", Admin, false},
        {"PUT", "/api/users/gone", R"({"disabled":true})", Admin, false},
        {"GET", "/api/adminlog", "", Admin, false},
        {"GET", "/api/maintenance", "", Admin, false},
        {"PUT", "/api/maintenance", R"({"on":false})", Admin, false},
        {"GET", "/", "", Viewer, true},
        {"GET", "/audits", "", Viewer, true},
        {"GET", "/audits/" + audit, "", Viewer, true},
        {"GET", "/audits/" + audit + "/summary", "", Viewer, true},
        {"GET", "/devices", "", Viewer, true},
        {"GET", "/reference", "", Admin, true},
        {"GET", "/users", "", Admin, true},
    };
    // Signed in once for the whole table, and used again after the loop to show what happens to a
    // session that is already open.
    const TSignedIn viewerSession = SignIn("vera");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // basic authentication of each role, and none
        for (const auto &[user, role] : {std::pair{"vera", Viewer}, std::pair{"boss", Admin}}) {
            // In a row for admins the viewer tries first and is refused, then boss succeeds, and
            // the later callers are refused again. So each admin change is carried out once, which
            // matters for the DELETE row, where there is only one entry to remove.
            const auto result = Request(Client(user, Password), c.method, c.path, {}, c.body, "application/json");
            const int expected = role >= c.least ? 200 : 403;
            // Successes differ by endpoint (200, 201, 204), so anything from 200 to 299 is folded
            // into 200: 204 / 100 is 2. Other statuses are compared as they are, so a 400 or 404
            // fails the row instead of passing for a refusal.
            EXPECT_EQ(Status(result) / 100 == 2 ? 200 : Status(result), expected) << user << ": " << Body(result);
        }
        // With basic credentials an auditor is refused on all rows, even on /api/me, which the
        // same person may read with a session.
        EXPECT_EQ(Status(Request(Client("rtolver", Password), c.method, c.path, {}, c.body, "application/json")), 403)
            << "an auditor";
        const auto none = Request(Client(), c.method, c.path, {}, c.body, "application/json");
        EXPECT_EQ(Status(none), c.page ? 302 : 401);
        // Only the start of the address is compared, which leaves room for a query behind it.
        if (c.page)
            EXPECT_EQ(Header(none, "Location").rfind("/signin", 0), 0u);
        // a viewer's session reaches what a viewer may, and no further
        const auto bySession = Send(viewerSession, c.method, c.path, c.body, viewerSession.Csrf);
        // The token sent is the session's own, so a 403 here is about the role and not about a
        // missing token.
        EXPECT_EQ(Status(bySession) / 100 == 2 ? 200 : Status(bySession), c.least == Viewer ? 200 : 403)
            << Body(bySession);
    }
    // a role taken away counts at once, session or not
    QString error;
    ASSERT_TRUE(Store->SetDisabled("vera", true, "test", &error));
    // The answer is 403, as a disabled user gets at sign-in, not the 401 of a session that has
    // ended.
    EXPECT_EQ(Status(Get(viewerSession, "/api/me")), 403);
}

// Devices learn from the hash in the state report whether their reference data is out of date. So
// an accepted edit must change it, a refused one must leave it alone, and the API must show the
// same value that the devices get.
TEST_P(WebApiTest, ReferenceEditsChangeTheHashDevicesSeeAndGoToTheAdminLog)
{
    const TSignedIn admin = SignIn("boss");
    const QString before = StateReportHash();
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(Json(Get(admin, "/api/reference"))["hash"].toString(), before);

    const auto edit = Send(admin, "PUT", "/api/reference/PCA/268", R"({"value":"Hospital A|3 West Annex"})", admin.Csrf);
    ASSERT_EQ(Status(edit), 204) << Body(edit);
    // Asked for anew as a device would, to show that the edit reaches the devices without a
    // restart.
    const QString afterEdit = StateReportHash();
    EXPECT_NE(afterEdit, before);
    const auto reference = Json(Get(admin, "/api/reference"));
    EXPECT_EQ(reference["hash"].toString(), afterEdit);
    const QJsonArray sections = reference["sections"].toArray();
    ASSERT_FALSE(sections.isEmpty());
    // The API gives section names with their brackets, "[PCA]", while the paths name them without.
    // All entries are searched, so the test does not depend on where in its section the changed
    // one stands.
    bool seen = false;
    for (const QJsonValue &section : sections)
        if (section["name"].toString() == "[PCA]")
            for (const QJsonValue &entry : section["entries"].toArray())
                seen |= entry["key"] == "268" && entry["value"] == "Hospital A|3 West Annex";
    EXPECT_TRUE(seen);
    QString error;
    // The edit is looked for in the INI text as well. An unreadable store gives empty text here,
    // which fails the check instead of ending the test run.
    EXPECT_TRUE(Store->ReferenceIni(&error).value_or("").contains("268=Hospital A|3 West Annex\r\n"));

    // The newest entry comes first, so limit=1 returns the last change. The reads made since the
    // edit have left no entry of their own, or this one would no longer be on top.
    const auto log = Json(Get(admin, "/api/adminlog?limit=1"));
    EXPECT_GE(log["total"].toInt(), 1);
    const QJsonObject newest = log["entries"].toArray().first().toObject();
    EXPECT_EQ(newest["actor"].toString(), "boss");
    EXPECT_EQ(newest["action"].toString(), "reference set");
    EXPECT_TRUE(newest["detail"].toString().contains("[PCA] 268="));

    // a value that would make a second INI line is refused and changes nothing
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference/PCA/268", R"({"value":"x\r\n[Auditors]"})", admin.Csrf)), 400);
    // The Sync section is closed to this API: a single entry is refused here, and a whole INI with
    // such a section at the end of the test.
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference/Sync/Host", R"({"value":"x"})", admin.Csrf)), 400);
    // One comparison covers both refusals above.
    EXPECT_EQ(StateReportHash(), afterEdit);

    // the INI round trip: export, import
    const auto ini = Get(admin, "/api/reference.ini");
    ASSERT_EQ(Status(ini), 200);
    // The import takes INI text, so text/plain is right here, unlike for the JSON endpoints; the
    // token is still required.
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference.ini", ini->body, admin.Csrf, "text/plain")), 204);
    // The text sent back is the one just exported, yet the hash moves. It is therefore no plain
    // digest of the entries, and equal entries do not imply an equal hash.
    EXPECT_NE(StateReportHash(), afterEdit) << "an import is a change too";
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference.ini", "[Sync]\r\nHost=x\r\n", admin.Csrf, "text/plain")), 400);
}

// Audits refer to units by id, so an id given twice would file old audits under a new unit. A
// removed id therefore stays used up, whichever way a new entry is made.
TEST_P(WebApiTest, IdsOfARemovedEntryAreNeverGivenAgain)
{
    const TSignedIn admin = SignIn("boss");
    QString error;
    const TReferenceData reference = *Store->Reference(&error);
    // Entries are lines of the form id=text. The part before the first "=" is read as a number,
    // and text that is no number counts as 0, so it cannot become the highest.
    int highest = 0;
    for (const QString &line : reference.PCAList)
        highest = std::max(highest, line.section('=', 0, 0).toInt());
    const auto added = Send(admin, "POST", "/api/reference/PCA", R"({"value":"Hospital A|4 East"})", admin.Csrf);
    ASSERT_EQ(Status(added), 201) << Body(added);
    const QString key = Json(added)["key"].toString();
    // A new entry gets the number after the highest one in use.
    EXPECT_EQ(key.toInt(), highest + 1);

    ASSERT_EQ(Status(Send(admin, "DELETE", "/api/reference/PCA/" + key.toStdString(), "{}", admin.Csrf)), 204);
    // The second removal finds nothing and says so with 404. Putting the same id back by hand is
    // answered differently, with 409, because the id is known but spent.
    EXPECT_EQ(Status(Send(admin, "DELETE", "/api/reference/PCA/" + key.toStdString(), "{}", admin.Csrf)), 404);
    // neither by hand nor by numbering, also not after a full import without it
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference/PCA/" + key.toStdString(), R"({"value":"Hospital A|Again"})",
                          admin.Csrf)),
              409);
    const auto ini = Get(admin, "/api/reference.ini");
    // The exported text no longer holds the removed id, so after this import only a separate
    // memory of used ids can still rule it out.
    ASSERT_EQ(Status(Send(admin, "PUT", "/api/reference.ini", ini->body, admin.Csrf, "text/plain")), 204);
    const auto next = Send(admin, "POST", "/api/reference/pca", R"({"value":"Hospital A|5 East"})", admin.Csrf);
    ASSERT_EQ(Status(next), 201) << Body(next);
    // If the highest id was 300, then 301 was added and removed, and the next one is 302, not 301
    // again. The section was written in lower case this time, and it is found all the same.
    EXPECT_EQ(Json(next)["key"].toString().toInt(), highest + 2);
    // a new id never used before is fine; ids are whole numbers
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference/PCA/9000", R"({"value":"Hospital B|1"})", admin.Csrf)), 204);
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/reference/PCA/abc", R"({"value":"Hospital B|2"})", admin.Csrf)), 400);
    // sections of settings have no ids to number
    EXPECT_EQ(Status(Send(admin, "POST", "/api/reference/Audit%20Configuration", R"({"value":"1"})", admin.Csrf)), 400);
}

TEST_P(WebApiTest, CsvExportsQuoteAsRfc4180SaysAndDefuseFormulas)
{
    // units the reference data does not know, so their facilities are named as sent
    TAuditObj audit(Reference);
    // The facility name is set after each fill, so that it stands whatever the fill wrote into the
    // audit. The second audit reuses the same object, with another seed and another unit.
    FillAudit(audit, "Ward West", 7, 9001);
    audit.SetFacilityName("Hospital \"A\", North");
    ASSERT_EQ(Body(Push(BodyOf(audit))), "result=1");
    FillAudit(audit, "Ward East", 8, 9002);
    // A spreadsheet takes a cell that starts with "=" for a formula and would run it on opening
    // the file.
    audit.SetFacilityName("=HYPERLINK(1)");
    ASSERT_EQ(Body(Push(BodyOf(audit))), "result=1");

    const auto csv = Client("vera", Password).Get("/api/export/compliance.csv?group=facility");
    ASSERT_EQ(Status(csv), 200);
    EXPECT_EQ(Header(csv, "Content-Type"), "text/csv; charset=utf-8");
    const QStringList lines = QString::fromStdString(csv->body).split("\r\n");
    ASSERT_EQ(lines.size(), 4) << csv->body; // header, two rows, the empty rest after the last CR LF
    EXPECT_EQ(lines[0], "key,label,pass,total,percentage,lower,upper,benchmark,status,audits");
    // The name starting with "=" sorts before the one starting with "H". An apostrophe in front
    // turns it into plain text for a spreadsheet. Key and label are both checked, as a facility
    // has its name for both.
    EXPECT_TRUE(lines[1].startsWith("'=HYPERLINK(1),'=HYPERLINK(1),")) << lines[1].toStdString();
    // The comma in the name forces quotes around the field, and each quote inside it is doubled.
    EXPECT_TRUE(lines[2].startsWith("\"Hospital \"\"A\"\", North\",\"Hospital \"\"A\"\", North\",")) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].isEmpty());
    // the figures are the API's
    const auto rows = Json(Client("vera", Password).Get("/api/compliance?group=facility"))["rows"].toArray();
    ASSERT_EQ(rows.size(), 2);
    // The API's rows have no header, so rows[1] is the facility on lines[2].
    const QJsonObject second = rows[1].toObject();
    // The two empty fields before the audit count are benchmark and status, which a facility does
    // not have. Percentages are compared with two decimals, as the file writes them.
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",%1,%2,%3,%4,%5,,,%6")
                                      .arg(second["pass"].toInt())
                                      .arg(second["total"].toInt())
                                      .arg(second["percentage"].toDouble(), 0, 'f', 2)
                                      .arg(second["lower"].toDouble(), 0, 'f', 2)
                                      .arg(second["upper"].toDouble(), 0, 'f', 2)
                                      .arg(second["audits"].toInt())))
        << lines[2].toStdString();

    // one line per observation behind the report, as many as the audits hold
    const auto observations = Client("vera", Password).Get("/api/export/observations.csv");
    ASSERT_EQ(Status(observations), 200);
    QString error;
    size_t expected = 0;
    for (const TStoredAudit &a : Audits())
        expected += Store->AuditObservations(a.Id, &error)->size();
    // Each record ends in CR LF, and the header adds one line to the observations counted from the
    // store.
    EXPECT_EQ(QString::fromStdString(observations->body).count("\r\n"), qsizetype(expected + 1));
    // its result says pass or fail, as the device's CSV does, and each file names its period
    const QStringList records = QString::fromStdString(observations->body).split("\r\n", Qt::SkipEmptyParts);
    EXPECT_TRUE(records[0].contains(",rings,result,hh_seconds,")) << records[0].toStdString();
    // result, then the seconds (a number or nothing), then the note
    const QRegularExpression resultCell(QStringLiteral(",(pass|fail),[0-9.]*,"));
    // Gathers the distinct results, because a column that said "pass" on all lines would satisfy
    // the pattern as well. The loop starts at 1 to skip the header.
    QSet<QString> results;
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QRegularExpressionMatch match = resultCell.match(records[i]);
        ASSERT_TRUE(match.hasMatch()) << records[i].toStdString();
        results.insert(match.captured(1));
    }
    EXPECT_EQ(results, (QSet<QString>{"pass", "fail"}));
    // The file name is built from the query: both dates when the range is closed, and "from" with
    // one date when it is open at the end. The compliance file also carries its group, here hcp.
    EXPECT_EQ(Header(Client("vera", Password).Get("/api/export/observations.csv?from=2026-01-01&to=2026-12-31"),
                     "Content-Disposition"),
              "attachment; filename=\"observations-2026-01-01_2026-12-31.csv\"");
    EXPECT_EQ(Header(Client("vera", Password).Get("/api/export/compliance.csv?group=hcp&from=2026-03-01"),
                     "Content-Disposition"),
              "attachment; filename=\"compliance-hcp-from-2026-03-01.csv\"");
}

// The same audit object is rendered twice: once directly through the function the device uses,
// once after the way through push, store and server. Anything lost or altered on that way shows up
// as a differing line.
TEST_P(WebApiTest, TheSummaryPageIsTheOneTheDeviceWritesForThatAudit)
{
    TAuditObj audit(Reference);
    FillAudit(audit, "Ward West", 11);
    // a push carries complete observations only: a note on a row without a moment
    // never reaches the server, so the device's page is compared without such rows
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            if (audit.GetPassFailState(page, item, iAll) == pfIncomplete)
                audit.SetRecord(page, item, TAuditRecord());
    // Pushed only after the incomplete rows have been emptied, so that the object compared below
    // is the one the server received.
    ASSERT_EQ(Body(Push(BodyOf(audit))), "result=1");
    const TStoredAudit stored = Audits().front();
    const auto page = Client("vera", Password).Get("/audits/" + std::to_string(stored.Id) + "/summary");
    ASSERT_EQ(Status(page), 200);
    EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
    const QStringList device = AuditSummaryLines(audit, Reference, LookupObserverName(QString::number(audit.Auditor())));
    // Guards the comparison: against an almost empty device page it would prove very little.
    ASSERT_GT(device.size(), 10);
    const QStringList served = QString::fromStdString(page->body).split("\r\n");
    // The served page ends its last line with CR LF too, so splitting it yields one more piece,
    // which is empty.
    ASSERT_EQ(served.size(), device.size() + 1);
    // Compared line by line so that a failure names the line that differs.
    for (int i = 0; i < device.size(); ++i)
        EXPECT_EQ(served[i].toStdString(), device[i].toStdString()) << "line " << i + 1;
    EXPECT_TRUE(served.last().isEmpty());
    EXPECT_EQ(Status(Client("vera", Password).Get("/audits/999999/summary")), 404);

    // the detail carries what the summary does not
    const auto detail = Json(Client("vera", Password).Get("/api/audits/" + std::to_string(stored.Id)));
    EXPECT_EQ(detail["audit"]["session"].toString(), "Ward West");
    EXPECT_EQ(detail["payloads"].toInt(), 1);
    EXPECT_EQ(detail["observations"].toArray().size(), qsizetype(Store->AuditObservations(stored.Id, nullptr)->size()));
    // Transactions are counted against the audit that was sent, so none may be dropped or doubled
    // in storing.
    EXPECT_EQ(detail["transactions"].toArray().size(), audit.Transactions().Count());
}

TEST_P(WebApiTest, ReportsCarryBenchmarksFilterByMomentMethodAndPageTheAuditList)
{
    // Three audits over two units: 268 gets two and 269 one. The counts and the paging below
    // follow from this.
    for (const auto &[session, seed, pca] : {std::tuple{"Ward West", 7, 268}, std::tuple{"Ward East", 8, 269},
                                             std::tuple{"Ward North", 9, 268}})
        ASSERT_EQ(Body(Push(AuditBody(session, seed, pca))), "result=1");
    auto viewer = Client("vera", Password);
    // the units audited; the reference data's others come as not audited
    const auto audited = [&](const std::string &query) {
        // Keeps only the rows with audits behind them, in the order the server gave them.
        QJsonArray rows;
        for (const QJsonValue &row : Json(viewer.Get(query))["rows"].toArray())
            if (row["audited"].toBool())
                rows.append(row);
        return rows;
    };
    const QJsonArray pcas = audited("/api/compliance?group=pca");
    ASSERT_EQ(pcas.size(), 2);
    EXPECT_EQ(pcas[0]["key"].toString(), "268");
    EXPECT_EQ(pcas[0]["benchmark"].toDouble(), 75); // [BENCHMARKS] 268=75
    EXPECT_EQ(pcas[1]["benchmark"].toDouble(), 65);
    // The value has to be null and not 0, which would read as a benchmark of nothing.
    for (const QJsonValue &row : Json(viewer.Get("/api/compliance?group=facility"))["rows"].toArray())
        EXPECT_TRUE(row["benchmark"].isNull()) << "a benchmark belongs to a unit";

    // the audits' rows tick moment 5, which only the five moments method offers: their
    // method, whatever the reference data's (four moments)
    EXPECT_EQ(audited("/api/compliance?group=pca&method=1"), pcas);
    // Filtering by another method leaves no audited unit, which shows that the filter goes by the
    // method of the audits.
    EXPECT_TRUE(audited("/api/compliance?group=pca&method=0").isEmpty());
    EXPECT_EQ(Json(viewer.Get("/api/audits?method=2"))["total"].toInt(), 0);
    EXPECT_EQ(Status(viewer.Get("/api/compliance?group=pca&method=x")), 400);

    // Of the two audits of unit 268, the offset skips one, so one is left although the limit
    // allows two. The total still says 2, because it counts the matches before paging; a pager
    // needs that number.
    const auto page = Json(viewer.Get("/api/audits?limit=2&offset=1&pca=268"));
    EXPECT_EQ(page["total"].toInt(), 2);
    ASSERT_EQ(page["audits"].toArray().size(), 1);
    EXPECT_EQ(page["audits"][0]["pcaId"].toInt(), 268);
    EXPECT_EQ(Json(viewer.Get("/api/audits"))["audits"].toArray().size(), 3);
    // 0 and 501 lie just outside the range of the limit. An unknown parameter is refused and not
    // ignored, so a misspelt filter cannot silently return the unfiltered list.
    for (const char *bad : {"limit=0", "limit=501", "offset=-1", "colour=red"})
        EXPECT_EQ(Status(viewer.Get(std::string("/api/audits?") + bad)), 400) << bad;

    const QJsonObject filters = Json(viewer.Get("/api/filters")).object();
    EXPECT_TRUE(filters["facilities"].toArray().contains("Hospital A"));
    bool named = false;
    // The id and the name must belong to the same entry, so both are tested together.
    for (const QJsonValue &observer : filters["observers"].toArray())
        named |= observer["id"].toInt() == 711 && observer["name"].toString() == "rtolver";
    EXPECT_TRUE(named);
}

TEST_P(WebApiTest, DevicesShowTheNamesOfTheirLastAuditorAndAreaAndWhichFellSilent)
{
    // The first device reports before the clock moves and the second after it, which makes the
    // first one eight days silent.
    ASSERT_FALSE(StateReportHash().isEmpty()); // 00:1A:2B:3C:4D:5E, auditor 711, area 268
    AdvanceClock(8 * 86400);
    ASSERT_EQ(Status(Client().Get("/kivostate.htm?&mac=AA:BB:CC:DD:EE:FF&device=WARD-2&ip=10.0.0.6&audits=2"
                                  "&lastauditorid=0&lastpcaid=0&version=4.12.2")),
              200);
    const QJsonArray devices = Json(Client("vera", Password).Get("/api/devices")).array();
    ASSERT_EQ(devices.size(), 2);
    // The device that has been silent longer is expected first.
    const QJsonObject old = devices[0].toObject(), recent = devices[1].toObject();
    EXPECT_EQ(old["mac"].toString(), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(old["lastAuditor"].toString(), "rtolver");
    // The report carried only ids; the names come from the reference data. The unit's entry,
    // facility and name, is shown joined with a dash.
    EXPECT_EQ(old["lastPca"].toString(), "Hospital A - 3 West");
    EXPECT_TRUE(old["silent"].toBool());
    EXPECT_FALSE(recent["silent"].toBool());
    // The second device reported 0 as its auditor, which means none, so there is null instead of a
    // name.
    EXPECT_TRUE(recent["lastAuditor"].isNull());
    EXPECT_EQ(recent["pendingAudits"].toInt(), 2);
    // Eight days are silence by the default limit but not when the caller allows ten.
    EXPECT_FALSE(Json(Client("vera", Password).Get("/api/devices?silentDays=10"))[0]["silent"].toBool());

    const TSignedIn admin = SignIn("boss");
    EXPECT_EQ(Status(Send(admin, "PUT", "/api/devices/AA:BB:CC:DD:EE:FF/blocked", R"({"blocked":true})", admin.Csrf)),
              204);
    EXPECT_TRUE(Json(Get(admin, "/api/devices"))[1]["blocked"].toBool());
    const auto log = Json(Get(admin, "/api/adminlog?limit=1"))["entries"][0];
    EXPECT_EQ(log["actor"].toString(), "boss");
    EXPECT_EQ(log["action"].toString(), "device block");
}

// The table mixes files that exist with different ways of writing a path that leads out of the
// folder: plain dots, encoded dots, encoded slashes, a link, and control characters. All of these
// are answered 404, just like a missing file, so the answer does not reveal what lies outside.
TEST_P(WebApiTest, StaticFilesStayInsideTheWebFolderWithTheirTypes)
{
    const TSignedIn viewer = SignIn("vera");
    const struct {
        const char *path;
        int status;
        const char *type;
    } cases[] = {
        {"/signin", 200, "text/html; charset=utf-8"},
        {"/assets/kivo.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/kivo.css", 200, "text/css; charset=utf-8"},
        {"/vendor/chart.umd.min.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/../../secret.txt", 404, nullptr},
        {"/assets/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
        {"/assets/..%2f..%2fsecret.txt", 404, nullptr},
        {"/vendor/../index.html", 404, nullptr},
        {"/assets/link.txt", 404, nullptr}, // a link out of the folder
        {"/assets/", 404, nullptr},
        {"/assets/missing.js", 404, nullptr},
        {"/assets/kivo.js%00.png", 404, nullptr},
        {"/assets/%00", 404, nullptr},
        {"/vendor/%0a%1b[2J.js", 404, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A client of its own is needed, with its path encoding off, so that the escapes in the
        // table reach the server as they are written.
        httplib::Client client("127.0.0.1", Port);
        client.set_url_encode(false);
        // a control character in the path never reaches the file system's library, whose
        // own complaint would be a log line without the server's prefix
        testing::internal::CaptureStderr();
        const auto result = client.Get(c.path);
        // Reading the text also ends the capture, so it must happen once in each round before the
        // next one starts. The server runs in the test's own process, so its messages are caught
        // here too.
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged.find("Broken filename"), std::string::npos) << logged;
        EXPECT_EQ(Status(result), c.status);
        EXPECT_EQ(Body(result).find("not for the web"), std::string::npos);
        // Refused paths have no type in the table, so the headers of a served file are checked
        // only where one was served.
        if (c.type) {
            EXPECT_EQ(Header(result, "Content-Type"), c.type);
            EXPECT_EQ(Header(result, "X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(Header(result, "Cache-Control").empty());
        }
    }
    const auto page = Get(viewer, "/");
    ASSERT_EQ(Status(page), 200);
    EXPECT_EQ(Body(page), "<title>index</title>");
    // pages, their files, the API and a refusal alike: no inline script or style, no
    // framing, no address given away
    for (const std::string path : {"/", "/assets/kivo.js", "/api/me", "/missing", "/signin"}) {
        SCOPED_TRACE(path);
        const auto answer = Get(viewer, path);
        const std::string policy = Header(answer, "Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        // Says for browsers that do not know frame-ancestors what the policy above already says.
        EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY");
        EXPECT_EQ(Header(answer, "Referrer-Policy"), "same-origin");
    }
    // No audit was pushed in this test, and still the page is served: it is a static shell for any
    // number, and the audit itself comes from the API.
    EXPECT_EQ(Body(Get(viewer, "/audits/12")), "<title>audit</title>");
    // Answers of the API are personal and must not stay in a cache, where they could be seen after
    // the sign-out.
    EXPECT_EQ(Header(Get(viewer, "/api/me"), "Cache-Control"), "no-store");
}

// Tests the cookie functions directly, without a server and once only, not per engine. Whether
// Secure is set decides whether a browser keeps the cookie: over plain HTTP it would drop one that
// has it.
TEST(WebSessionTest, TheCookieIsSecureUnderHttpsAndCookiesAreReadByName)
{
    // Declared before the store, so it is destroyed after it and the folder is removed only once
    // the store is closed.
    QTemporaryDir dir;
    QString error;
    const std::unique_ptr<TServerStore> store = TServerStore::Open(dir.path(), QString(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    TAuthenticator auth(*store);
    // The last argument says whether the server itself speaks HTTPS.
    const TWebAuth https(*store, auth, {}, true);
    const httplib::Request request;
    EXPECT_EQ(https.SetCookie(request, "abc"), "kivo_session=abc; Path=/; HttpOnly; SameSite=Strict; Secure");
    // Clearing the cookie has to carry the same attribute as setting it.
    EXPECT_NE(https.ClearCookie(request).find("; Secure"), std::string::npos);
    // plain HTTP: Secure only when the HTTP layer vouches for HTTPS in front of it
    const TWebAuth plain(*store, auth, {}, false);
    EXPECT_EQ(plain.SetCookie(request, "abc").find("; Secure"), std::string::npos);
    httplib::Request proxied;
    proxied.headers.emplace("X-Forwarded-Proto", "https");
    EXPECT_NE(plain.SetCookie(proxied, "abc").find("; Secure"), std::string::npos);
    // The name must match in full: kivo_session_old starts with the same letters but is another
    // cookie. A cookie that is not there gives empty text.
    EXPECT_EQ(CookieValue("a=1; kivo_session=xyz; kivo_session_old=2", "kivo_session"), "xyz");
    EXPECT_EQ(CookieValue("kivo_session_old=2", "kivo_session"), "");
    EXPECT_NE(NewSessionId(), NewSessionId());
}

// A name or MAC in a path is decoded exactly once, as the pages encode it: decoded twice,
// blocking a rogue that reports the MAC "00%3A11..." blocked the real tablet 00:11:...,
// and a change to "ward%2541" changed "wardA"; one with "/" can be reached at all.
TEST_P(WebApiTest, NamesInPathsAreDecodedExactlyOnce)
{
    QString error;
    // This is the user that "ward%2541" would hit if it were decoded twice: once gives "ward%41",
    // which nobody is called, twice gives "wardA".
    ASSERT_TRUE(Store->AddUser({"wardA", TRole::Viewer, HashPassword(Password), false, QDateTime::currentDateTimeUtc()},
                               "test", &error));
    // The reports go straight into the store, so the percent signs and the slash get there
    // unchanged and no path decoding has touched them yet.
    for (const char *mac : {"00:11:22:33:44:55", "00%3A11%3A22%3A33%3A44%3A55", "aa/bb:cc"}) {
        TStateReport report;
        report.Mac = mac;
        report.Address = "10.0.0.2";
        ASSERT_TRUE(Store->RecordStateReport(report, &error)) << error.toStdString();
    }
    const TSignedIn admin = SignIn("boss");
    // as encodeURIComponent writes them
    const struct {
        std::string method, path, body;
        int status;
    } cases[] = {
        {"PUT", "/api/devices/00%253A11%253A22%253A33%253A44%253A55/blocked", R"({"blocked":true})", 204},
        {"PUT", "/api/devices/aa%2Fbb%3Acc/blocked", R"({"blocked":true})", 204},
        {"PUT", "/api/users/ward%2541", R"({"disabled":true})", 404},
        {"PUT", "/api/reference/Moments/BEF-PAT%2FENV", R"({"value":"Before patient contact"})", 204},
        {"PUT", "/api/reference/HCP%20Types/1", R"x({"value":"Physician (MD)"})x", 204},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        httplib::Headers headers{{"Cookie", admin.Cookie}, {"X-CSRF-Token", admin.Csrf}};
        // The first path holds "%253A", which decoded once is "%3A", the text in the second
        // device's MAC. The user row expects 404 because no account bears the name decoded once.
        const auto answer = Request(Client(), c.method, c.path, headers, c.body, "application/json", false);
        EXPECT_EQ(Status(answer), c.status) << Body(answer);
    }
    // Looking up a MAC that is missing from this map gives false, so the two devices expected to
    // be blocked also prove that the list was read.
    std::map<QString, bool> blocked;
    for (const TDevice &d : Store->ListDevices(&error).value_or(std::vector<TDevice>{}))
        blocked[d.Mac] = d.Blocked;
    EXPECT_FALSE(blocked["00:11:22:33:44:55"]) << "the real tablet";
    EXPECT_TRUE(blocked["00%3A11%3A22%3A33%3A44%3A55"]) << "the rogue";
    EXPECT_TRUE(blocked["aa/bb:cc"]);
    EXPECT_FALSE(Store->FindUser("wardA", &error)->Disabled);
    const auto reference = Store->Reference(&error);
    ASSERT_TRUE(reference);
    // The encoded slash belongs to the key and does not split the path, so the entry is stored
    // under "BEF-PAT/ENV". In the other row "%20" becomes the space in the section's name.
    EXPECT_TRUE(reference->Moments.contains("BEF-PAT/ENV=Before patient contact")) << reference->Moments.join('|').toStdString();
    EXPECT_TRUE(reference->HCPTypes.contains("1=Physician (MD)"));
}

// Runs each WebApiTest case once for every engine in the list, with the engine in the test's name;
// without this the cases would be defined but not run.
INSTANTIATE_TEST_SUITE_P(Engines, WebApiTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);

} // namespace kivo::test
