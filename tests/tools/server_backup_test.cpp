// kivo-server backup and restore, in both engines, while serve takes pushes.
#include "tools/cli_test.h"

#include "foundation/kivosettings.h"
#include "platform/codepage.h"
#include "server/serverbackup.h"
#include "server/serverstore.h"
#include "support/applianceprocess.h"
#include "support/testdatabase.h"
#include "sync/kivosyncpull.h"
#include "sync/syncprotocol.h"

#include <atomic>
#include <httplib.h>
#include <thread>

using namespace kivo;
using namespace kivo::test;

namespace {

// Runs kivo-server as a program of its own, so the tests judge it by exit code, output and files;
// the store is opened directly only to look at the rows.
TRun Server(const QStringList &arguments) { return RunTool(QStringLiteral("kivo-server"), arguments); }

// --data or --database of a test database.
QStringList StoreArgs(const TTestDatabase &db)
{
    // A PostgreSQL store is named by its URL, an SQLite one by its folder. The result is appended
    // to a command's own arguments, so one test body serves both engines.
    if (db.Engine() == TTestEngine::PostgreSQL)
        return {QStringLiteral("--database"), db.Url()};
    return {QStringLiteral("--data"), db.DataDir()};
}

std::unique_ptr<server::TServerStore> OpenStore(const TTestDatabase &db)
{
    // A failed open is recorded with the store's own message, but the pointer is still returned:
    // EXPECT does not end the test, so a caller has to check for null before it goes on.
    QString error;
    auto store = server::TServerStore::Open(db.DataDir(), db.Url(), &error);
    EXPECT_TRUE(store) << error.toStdString();
    return store;
}

// Joins the fields of an audit into one line, so that a mismatch shows the whole record. Id and
// Received are left out: pushes made after a backup change Received, and the tests compare it on
// its own terms.
QString Describe(const server::TStoredAudit &a)
{
    // 17 significant digits tell any two different doubles apart, so equal text means equal
    // percentages. A missing percentage reads "none" and can't pass for 0.
    return QStringList{a.Session, QString::number(a.FacilityId), a.Facility, QString::number(a.PcaId), a.Pca,
                       QString::number(a.ObserverId), a.Observer, a.Created.toString(Qt::ISODateWithMs),
                       QString::number(a.MomentMethod), a.Comment, QString::number(a.Pass), QString::number(a.Total),
                       a.Percentage ? QString::number(*a.Percentage, 'g', 17) : QStringLiteral("none"),
                       a.PushedBy, a.Email}
        .join('|');
}

// The same for one observation row. Rows are compared by position, so their order counts as well
// as their content.
QString Describe(const server::TStoredObservation &o)
{
    QStringList fields{QString::number(o.Page), QString::number(o.Item), QString::number(o.Group),
                       QString::number(o.HcpId), o.Hcp, o.Letter, QString::number(o.State), o.Note,
                       o.HandHygieneSeconds ? QString::number(*o.HandHygieneSeconds, 'g', 17) : QStringLiteral("none")};
    // Flags become 0 or 1 in a fixed order; two flags swapped by a restore show up as different
    // text unless both have the same value.
    for (bool flag : {o.BefPat, o.BefAsp, o.AftBfl, o.AftPat, o.AftTps, o.Rub, o.Wash, o.Missed, o.Gloves, o.Nails,
                      o.Bracelets, o.Rings})
        fields << QString::number(flag);
    for (int state : o.MomentStates)
        fields << QString::number(state);
    return fields.join('|');
}

// Runs each of its tests once per engine, the parameter being the engine. Every test starts with
// the password file pw in place for "user add".
class ServerBackupTest : public TKivoTest, public testing::WithParamInterface<TTestEngine> {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // The line end is not part of the password: the clients log in with the same text without
        // it. The ë makes sure that a password outside ASCII gets through as well.
        WriteFile("pw", "s3cret Zoë\n");
        QFile::setPermissions("pw", QFile::ReadOwner | QFile::WriteOwner);
    }

    // Sync files as a device pushes them.
    static std::vector<QByteArray> PushBodies(const std::vector<QString> &texts)
    {
        std::vector<QByteArray> bodies;
        for (const QString &text : texts)
            bodies.push_back(EncodeFormBody(text));
        return bodies;
    }

    // The text with its comment set, so that every push of one audit is a payload of its own.
    static QString WithComment(const QString &text, const QString &comment)
    {
        // The text is split and joined at the same CRLF, so all lines but the comment come back
        // unchanged.
        QStringList lines = text.split(QStringLiteral("\r\n"));
        // The index of the first Comment= line, or lines.size() if there is none.
        const qsizetype at = std::find_if(lines.begin(), lines.end(), [](const QString &l) {
                                 return l.startsWith(QLatin1String("Comment="));
                             }) - lines.begin();
        if (at < lines.size())
            lines[at] = "Comment=" + comment;
        else
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (lines[i].startsWith(QLatin1String("Name="))) {
                    lines.insert(i + 1, "Comment=" + comment);
                    // Needed after the insert: the loop would otherwise go on through the grown
                    // list and add a comment after each further Name= line.
                    break;
                }
        return lines.join(QStringLiteral("\r\n"));
    }

    // The sync files of two audits of the demonstration.
    static std::vector<QString> DemoPushTexts()
    {
        // The demo configuration has to be there before kivo-cli makes audits from it. Failures
        // are recorded with EXPECT because ASSERT can't be used in a function that returns a
        // value; the caller checks that two texts came back.
        WriteDemoConfiguration();
        std::vector<QString> texts;
        for (int i = 0; i < 2; ++i) {
            const TRun demo = RunTool("kivo-cli", {"demo-audit"});
            EXPECT_EQ(demo.Code, 0) << demo.Err.constData();
        }
        // Each demo audit leaves its session name as a key of this section, which is how the
        // sessions are found without reading the command's output.
        for (const QString &session : ReadConfig().ReadSection(QStringLiteral("Audit Headers"))) {
            const TRun payload = RunTool("kivo-cli", {"payload", session});
            EXPECT_EQ(payload.Code, 0) << payload.Err.constData();
            // The payload command prints the name of the file it wrote. The file is in code page
            // 1252 and is decoded here, since EncodeFormBody takes text.
            texts.push_back(FromCp1252(ReadBytes(QString::fromUtf8(payload.Out).trimmed())));
        }
        return texts;
    }
};

// For tests that pick their engines themselves and so run once. It has no SetUp of its own: a test
// that needs the password file writes it.
class ServerBackupCrossTest : public TKivoTest {};

} // namespace

// Fills a source store, keeps pushing to it through serve while the backup runs, restores the copy
// into an empty store of the same engine and compares the two. What the pushes don't touch must be
// equal; the payloads must be an unbroken beginning of the source's.
TEST_P(ServerBackupTest, ABackupTakenWhileServePushesRestoresEveryAuditUserAndReferenceValue)
{
    TTestDatabase source(GetParam());
    KIVO_REQUIRE_DATABASE(source);
    const QStringList from = StoreArgs(source);

    WriteDemoConfiguration(QStringLiteral("demo.ini"));
    WriteFile("ref.ini", ServerOwnedLines(ReadBytes("demo.ini")));
    ASSERT_EQ(Server(QStringList{"config", "import", "ref.ini"} + from).Code, 0);
    ASSERT_EQ(Server(QStringList{"user", "add", "rtolver", "--password-file", "pw"} + from).Code, 0);
    ASSERT_EQ(Server(QStringList{"user", "add", "vera", "--role", "viewer", "--password-file", "pw"} + from).Code, 0);
    ASSERT_EQ(Server(QStringList{"user", "add", "olda", "--password-file", "pw"} + from).Code, 0);
    // Added and removed before the backup, so both stores must list two users, while the log still
    // has the entries to carry over.
    ASSERT_EQ(Server(QStringList{"user", "remove", "olda"} + from).Code, 0);

    const std::vector<QString> texts = DemoPushTexts();
    const std::vector<QByteArray> bodies = PushBodies(texts);
    ASSERT_EQ(bodies.size(), 2u);
    // Port 0 lets the system choose a free port, which serve.Port() then gives, so parallel runs
    // don't collide.
    TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(serve.Start(QStringList{"serve", "--port", "0"} + from)) << serve.Errors().toStdString();
    httplib::Client client("127.0.0.1", serve.Port());
    client.set_basic_auth("rtolver", "s3cret Zoë");
    // Both audits are stored once before the backup starts, so the copy holds two audits whichever
    // moment it catches. These two pushes are not counted in pushed.
    for (const QByteArray &body : bodies)
        ASSERT_EQ(client.Post("/audit.htm", body.toStdString(), "application/x-www-form-urlencoded")->body, "result=1");
    // A device's state report, sent so that the backup has a device row to carry; its mac and
    // device values are looked for in the restored store.
    ASSERT_TRUE(client.Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=W7&ip=10.0.0.5&audits=1"));

    // pushes go on all through the backup: the copy is one moment of them
    std::atomic<bool> stop = false;
    std::atomic<int> pushed = 0;
    // Pushes from its own thread with its own client until stop is set. Only accepted pushes are
    // counted, so after a failed one the next try has the same number.
    std::thread pusher([&] {
        httplib::Client device("127.0.0.1", serve.Port());
        device.set_basic_auth("rtolver", "s3cret Zoë");
        while (!stop) {
            // each push an edit of its audit: a payload of its own, kept beside the others
            const int n = pushed;
            // The audits take turns: push 0 edits the first, push 1 the second, push 2 the first
            // again.
            const QByteArray body = EncodeFormBody(WithComment(texts[size_t(n % 2)], QStringLiteral("push %1").arg(n)));
            const auto answer = device.Post("/audit.htm", body.toStdString(), "application/x-www-form-urlencoded");
            if (answer && answer->body == "result=1")
                ++pushed;
        }
    });
    // Waits until that many pushes have been accepted, but for 60 seconds at most, so a server
    // that takes none fails the test instead of hanging it.
    const auto reach = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pushed < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pushed >= count;
    };
    // Three accepted pushes show that writing is under way before the backup begins; the result is
    // only asserted once the thread has been joined.
    const bool before = reach(3);
    const TRun backup = Server(QStringList{"backup", "-o", "store.backup"} + from);
    const int pushedBefore = pushed;
    // Three more after the backup has ended make sure that the source holds payloads the copy
    // can't have.
    const bool after = reach(pushedBefore + 3);
    stop = true;
    // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    pusher.join();
    ASSERT_TRUE(before && after) << "serve took no pushes";
    EXPECT_EQ(serve.Stop(), 0) << serve.Errors().toStdString();
    ASSERT_EQ(backup.Code, 0) << backup.Err.constData();
    // The backup holds password hashes and audits, so neither the group nor others may read it.
    EXPECT_EQ(QFile::permissions("store.backup") & (QFile::ReadGroup | QFile::ReadOther), 0);

    TTestDatabase target(GetParam());
    KIVO_REQUIRE_DATABASE(target);
    const TRun restore = Server(QStringList{"restore", "store.backup"} + StoreArgs(target));
    ASSERT_EQ(restore.Code, 0) << restore.Err.constData();

    auto original = OpenStore(source);
    auto restored = OpenStore(target);
    ASSERT_TRUE(original && restored);
    QString error;
    const auto audits = restored->ListAudits({}, 0, 100, &error);
    const auto originals = original->ListAudits({}, 0, 100, &error);
    ASSERT_TRUE(audits && originals) << error.toStdString();
    ASSERT_EQ(audits->size(), 2u);
    ASSERT_EQ(originals->size(), 2u);
    int payloads = 0;
    for (size_t i = 0; i < audits->size(); ++i) {
        // Taken by value, because the comment is overwritten below before the two are described.
        server::TStoredAudit copy = (*audits)[i];
        server::TStoredAudit kept = (*originals)[i];
        EXPECT_EQ(copy.Id, kept.Id);
        // the comment is the push's own (pushed again after the backup); the rest is the audit's
        const QString copyComment = copy.Comment;
        copy.Comment = kept.Comment;
        EXPECT_EQ(Describe(copy).toStdString(), Describe(kept).toStdString());
        EXPECT_LE(copy.Received, kept.Received); // pushed again after the backup
        const auto rows = restored->AuditObservations(copy.Id, &error);
        const auto keptRows = original->AuditObservations(kept.Id, &error);
        ASSERT_TRUE(rows && keptRows);
        EXPECT_GT(rows->size(), 0u);
        // Each push changes only the comment of its audit, so the number and content of the rows
        // stay the same however many pushes came after the backup.
        ASSERT_EQ(rows->size(), keptRows->size());
        for (size_t r = 0; r < rows->size(); ++r)
            EXPECT_EQ(Describe((*rows)[r]).toStdString(), Describe((*keptRows)[r]).toStdString());
        // a moment of the pushes: every payload up to it, in order, none after
        const auto texts = restored->AuditPayloads(copy.Id, &error);
        const auto keptTexts = original->AuditPayloads(kept.Id, &error);
        ASSERT_TRUE(texts && keptTexts);
        ASSERT_LE(texts->size(), keptTexts->size());
        // With 3 payloads in the copy and 7 in the source, the copy's must be the source's first
        // 3. A gap, a different order or a later payload fails here.
        EXPECT_EQ(*texts, keptTexts->mid(0, texts->size()));
        ASSERT_FALSE(texts->isEmpty());
        // The audit's comment and its last payload must come from the same push; a copy that mixed
        // two moments would have the comment of one and the payload of another.
        EXPECT_TRUE(copyComment.isEmpty() || texts->last().contains("\r\nComment=" + copyComment + "\r\n"))
            << "the rows of the copy's last payload";
        payloads += int(texts->size());
    }
    // The two first pushes and the three that were waited for before the backup: at least 5.
    EXPECT_GE(payloads, 2 + 3);
    // The source has 2 + pushed payloads. If 10 were counted when the backup ended, pushing went
    // on to at least 13, so the source has 15 or more; the copy has at most 13, one push being
    // possibly stored but not yet counted.
    EXPECT_LT(payloads, 2 + int(pushed));

    const auto users = restored->ListUsers(&error);
    const auto keptUsers = original->ListUsers(&error);
    ASSERT_TRUE(users && keptUsers);
    ASSERT_EQ(users->size(), 2u);
    ASSERT_EQ(users->size(), keptUsers->size());
    for (size_t i = 0; i < users->size(); ++i) {
        const server::TUser &copy = (*users)[i];
        const server::TUser &kept = (*keptUsers)[i];
        EXPECT_EQ(copy.Name, kept.Name);
        EXPECT_EQ(copy.Role, kept.Role);
        // Equal hashes mean that the users log in to the restored store with their old passwords.
        EXPECT_EQ(copy.PasswordHash, kept.PasswordHash);
        EXPECT_EQ(copy.Disabled, kept.Disabled);
        EXPECT_EQ(copy.Created, kept.Created);
    }
    const auto ini = restored->ReferenceIni(&error);
    ASSERT_TRUE(ini);
    EXPECT_FALSE(ini->isEmpty());
    EXPECT_EQ(*ini, original->ReferenceIni(&error).value_or(QString()));
    // The two fallbacks differ on purpose: if neither store had a hash, equal fallbacks would let
    // the comparison pass.
    EXPECT_EQ(restored->ConfigHash(&error).value_or("none"), original->ConfigHash(&error).value_or("other"));

    const auto devices = restored->ListDevices(&error);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().Mac, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(devices->front().ComputerName, "W7");
    EXPECT_EQ(devices->front().LastReport, original->ListDevices(&error)->front().LastReport);

    const auto log = restored->AdminLog(0, 100, &error);
    const auto keptLog = original->AdminLog(0, 100, &error);
    ASSERT_TRUE(log && keptLog);
    ASSERT_EQ(log->size(), keptLog->size());
    ASSERT_GE(log->size(), 4u); // the import and three user changes
    for (size_t i = 0; i < log->size(); ++i)
        EXPECT_EQ(QStringList({(*log)[i].Actor, (*log)[i].Action, (*log)[i].Detail, (*log)[i].Time.toString()}),
                  QStringList({(*keptLog)[i].Actor, (*keptLog)[i].Action, (*keptLog)[i].Detail,
                               (*keptLog)[i].Time.toString()}));

    // the restored store goes on: new rows get ids past the restored ones
    ASSERT_TRUE(restored->SetMaintenance(false, "test", &error)) << error.toStdString();
    // The log comes newest first, so front() is the entry that SetMaintenance has just added. If
    // the newest restored entry had id 5, this one must have 6; a counter starting again at 1
    // would run into the restored rows.
    EXPECT_EQ(restored->AdminLog(0, 1, &error)->front().Id, log->front().Id + 1);
}

// Covers both TEST_P tests of the fixture, the one further down included.
INSTANTIATE_TEST_SUITE_P(Engines, ServerBackupTest, testing::ValuesIn(TestEngines()), EngineParamName);

// Tries each refusal against real stores: a full one as the source, an empty one as the target.
// Since the target is used again after every failure, a restore that left something behind would
// spoil the cases after it.
TEST_P(ServerBackupTest, RestoreRefusesWhatItCannotTakeAndAFailedRestoreChangesNothing)
{
    TTestDatabase source(GetParam());
    KIVO_REQUIRE_DATABASE(source);
    TTestDatabase target(GetParam());
    KIVO_REQUIRE_DATABASE(target);
    const QStringList from = StoreArgs(source);
    const QStringList into = StoreArgs(target);
    ASSERT_EQ(Server(QStringList{"user", "add", "rtolver", "--password-file", "pw"} + from).Code, 0);
    ASSERT_EQ(Server(QStringList{"backup", "-o", "good.backup"} + from).Code, 0);

    // dumps as a PostgreSQL backup looks, with one thing wrong each
    const QByteArray header = server::DumpHeader;
    // A table in COPY's text format: the column list, one line per row with tabs between the
    // fields, and a line with \. as its end.
    const QByteArray versions = "COPY s.schema_version (version, applied) FROM stdin;\n1\t2026-01-01T00:00:00Z\n\\.\n";
    // The user ghost exists only in the damaged dumps, so finding any user in the target
    // afterwards means that a failed restore left rows behind.
    const QByteArray users = "COPY s.users (name, role, password_hash, disabled, created) FROM stdin;\n"
                             "ghost\tadmin\tx\t0\t2026-01-01T00:00:00.000Z\n\\.\n";
    const QByteArray end = "--\n-- PostgreSQL database dump complete\n--\n\n";
    // Complete and well formed, but the schema version after the header is 99, so the version
    // alone is the reason to refuse it.
    WriteFile("newer.backup", header + "99\n" + versions + "COPY s.audits (id) FROM stdin;\n\\.\n" + end);
    // Stops inside the audits table, with neither the \. line nor the closing "dump complete"
    // comment, like a file whose copying was interrupted.
    WriteFile("cut.backup", header + "1\n" + versions + users + "COPY s.audits (id) FROM stdin;\n");
    // The audits row has one field, 7, for two columns. The users table comes first, so the error
    // strikes when ghost has already been inserted.
    WriteFile("broken.backup", header + "1\n" + versions + users + "COPY s.audits (id, session) FROM stdin;\n7\n\\.\n" + end);
    WriteFile("text.backup", "kivo\n");
    WriteFile("empty.backup", "");
    QDir().mkdir("nostore");

    // Each case gives the arguments, the exit code and a part of the message. Code 2 stands for a
    // command refused from the outset, 1 for a restore that began and failed.
    ExpectErrors({
        {QStringList{"restore", "good.backup"} + from, 2, "already holds data"},
        {QStringList{"restore", "missing.backup"} + into, 2, "missing.backup: no such file"},
        {QStringList{"restore", "text.backup"} + into, 2, "text.backup: not a kivo-server backup"},
        {QStringList{"restore", "empty.backup"} + into, 2, "not a kivo-server backup"},
        {QStringList{"restore", "cut.backup"} + into, 2, "cut.backup: not a kivo-server backup"},
        {QStringList{"restore", "newer.backup"} + into, 2, "schema version 99"},
        {QStringList{"restore", "broken.backup"} + into, 1, "nothing was changed"},
        {QStringList{"restore"} + into, 2, "FILE"},
        {QStringList{"backup"} + from, 2, "-o FILE"},
        {{"backup", "-o", "x.backup", "--data", "nostore"}, 2, "no kivo-server store"},
    }, QStringLiteral("kivo-server"));
    EXPECT_FALSE(QFileInfo::exists("x.backup"));

    // the broken restore had put a user in before it failed: gone with it
    {
        auto store = OpenStore(target);
        ASSERT_TRUE(store);
        QString error;
        // If the list can't be read, the fallback has one user, so a failed query doesn't pass for
        // an empty store.
        EXPECT_EQ(store->ListUsers(&error).value_or(std::vector<server::TUser>(1)).size(), 0u);
    }
    // so the store is still empty, and a good backup goes in, once
    const TRun restored = Server(QStringList{"restore", "good.backup"} + into);
    ASSERT_EQ(restored.Code, 0) << restored.Err.constData();
    EXPECT_TRUE(Server(QStringList{"user", "list"} + into).Out.contains("rtolver"));
    // The first restore has filled the store, so the same command is now refused like the one into
    // the source.
    EXPECT_EQ(Server(QStringList{"restore", "good.backup"} + into).Code, 2);
}

// Only the rows come from a backup, so either kind goes into either engine.
TEST_F(ServerBackupCrossTest, ABackupOfOneEngineRestoresIntoTheOther)
{
    TTestDatabase sqlite(TTestEngine::SQLite);
    TTestDatabase postgres(TTestEngine::PostgreSQL);
    KIVO_REQUIRE_DATABASE(postgres);
    TTestDatabase sqliteAgain(TTestEngine::SQLite);
    WriteFile("pw", "s3cret Zoë\n");
    QFile::setPermissions("pw", QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_EQ(Server(QStringList{"user", "add", "rtolver", "--password-file", "pw"} + StoreArgs(sqlite)).Code, 0);
    WriteFile("ref.ini", "[PCA]\r\n300=Hospital D|1 North\r\n[Auditors]\r\n711=rtolver\r\n");
    ASSERT_EQ(Server(QStringList{"config", "import", "ref.ini"} + StoreArgs(sqlite)).Code, 0);
    {
        TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
        ASSERT_TRUE(serve.Start(QStringList{"serve", "--port", "0"} + StoreArgs(sqlite)));
        httplib::Client client("127.0.0.1", serve.Port());
        client.set_basic_auth("rtolver", "s3cret Zoë");
        WriteDemoConfiguration();
        ASSERT_EQ(RunTool("kivo-cli", {"demo-audit"}).Code, 0);
        // value(0) gives an empty name if there is no audit, rather than reading past the end of
        // the list.
        const QString session = ReadConfig().ReadSection(QStringLiteral("Audit Headers")).value(0);
        const TRun payload = RunTool("kivo-cli", {"payload", session});
        const QByteArray body = EncodeFormBody(FromCp1252(ReadBytes(QString::fromUtf8(payload.Out).trimmed())));
        ASSERT_EQ(client.Post("/audit.htm", body.toStdString(), "application/x-www-form-urlencoded")->body, "result=1");
    }

    // SQLite to PostgreSQL, and that one's dump back into SQLite
    ASSERT_EQ(Server(QStringList{"backup", "-o", "sqlite.backup"} + StoreArgs(sqlite)).Code, 0);
    // Two restores in a chain: the PostgreSQL store is filled from the SQLite backup, and its own
    // backup fills a second SQLite store. A value changed by either conversion shows in the last
    // copy.
    const TRun intoPostgres = Server(QStringList{"restore", "sqlite.backup"} + StoreArgs(postgres));
    ASSERT_EQ(intoPostgres.Code, 0) << intoPostgres.Err.constData();
    ASSERT_EQ(Server(QStringList{"backup", "-o", "postgres.backup"} + StoreArgs(postgres)).Code, 0);
    const TRun back = Server(QStringList{"restore", "postgres.backup"} + StoreArgs(sqliteAgain));
    ASSERT_EQ(back.Code, 0) << back.Err.constData();

    auto original = OpenStore(sqlite);
    QString error;
    const auto audits = original->ListAudits({}, 0, 10, &error);
    ASSERT_TRUE(audits && audits->size() == 1u);
    const auto rows = original->AuditObservations(audits->front().Id, &error);
    ASSERT_TRUE(rows && !rows->empty());
    for (const TTestDatabase *db : {&postgres, &sqliteAgain}) {
        SCOPED_TRACE(db->Engine() == TTestEngine::SQLite ? "back in SQLite" : "in PostgreSQL");
        auto copy = OpenStore(*db);
        ASSERT_TRUE(copy);
        const auto copied = copy->ListAudits({}, 0, 10, &error);
        ASSERT_TRUE(copied && copied->size() == 1u);
        EXPECT_EQ(Describe(copied->front()).toStdString(), Describe(audits->front()).toStdString());
        // Nothing was pushed after the backup here, so the time of receipt must be equal, not just
        // earlier or the same.
        EXPECT_EQ(copied->front().Received, audits->front().Received);
        const auto copiedRows = copy->AuditObservations(copied->front().Id, &error);
        ASSERT_TRUE(copiedRows && copiedRows->size() == rows->size());
        for (size_t r = 0; r < rows->size(); ++r)
            EXPECT_EQ(Describe((*copiedRows)[r]).toStdString(), Describe((*rows)[r]).toStdString());
        EXPECT_EQ(copy->AuditPayloads(copied->front().Id, &error), original->AuditPayloads(audits->front().Id, &error));
        EXPECT_EQ(copy->FindUser("rtolver", &error)->PasswordHash, original->FindUser("rtolver", &error)->PasswordHash);
        EXPECT_EQ(copy->ConfigHash(&error), original->ConfigHash(&error));
    }
}

// pg_dump gets the connection through its environment: ps shows no password.
TEST_F(ServerBackupCrossTest, PgDumpGetsThePasswordThroughItsEnvironmentAndAFailedDumpLeavesNoFile)
{
    TTestDatabase db(TTestEngine::PostgreSQL);
    KIVO_REQUIRE_DATABASE(db);
    QString url = db.Url();
    url.replace(QLatin1String("://postgres@"), QLatin1String("://postgres:hunter2@")); // the cluster trusts anyone
    // Makes sure that the replacement took place; without a password in the URL, the check that
    // the arguments don't show it would prove nothing.
    ASSERT_TRUE(url.contains("hunter2"));
    ASSERT_EQ(Server({"config", "export", "--database", url}).Code, 0);

    // a pg_dump that shows what it was given, then fails
    QDir().mkdir("bin");
    // Writes its arguments to args, one a line, and its environment to environment. The empty line
    // put before the variables lets a search for "\nPGPASSWORD=" match even if that variable comes
    // first.
    WriteFile("bin/pg_dump", "#!/bin/sh\nprintf '%s\\n' \"$@\" > args\n{ echo; env; } > environment\necho 'pg_dump: error: no space' >&2\nexit 1\n");
    QFile::setPermissions("bin/pg_dump", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The folder goes in front of the old PATH, so this pg_dump is found first while sh and env
    // are still found.
    environment.insert("PATH", Dir() + "/bin:" + environment.value("PATH"));
    const TRun run = RunTool(QStringLiteral("kivo-server"), {"backup", "-o", "store.backup", "--database", url}, {},
                             environment);
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "pg_dump failed: pg_dump: error: no space", "kivo-server");
    EXPECT_FALSE(QFileInfo::exists("store.backup"));
    // Neither the finished file nor a partial one under the .part name may stay behind after the
    // failure.
    EXPECT_FALSE(QFileInfo::exists("store.backup.part"));

    const QByteArray args = ReadBytes("args");
    EXPECT_FALSE(args.contains("hunter2")) << args.constData();
    EXPECT_FALSE(args.contains("postgresql://"));
    EXPECT_TRUE(args.contains("--data-only"));
    const QByteArray seen = ReadBytes("environment");
    EXPECT_TRUE(seen.contains("\nPGPASSWORD=hunter2\n")) << seen.constData();
    EXPECT_TRUE(seen.contains("\nPGUSER=postgres\n"));
    EXPECT_TRUE(seen.contains("PGOPTIONS=-csearch_path="));
}

// The rows of a dump are in COPY's text format: its escapes are read back.
TEST_F(ServerBackupCrossTest, TheEscapesOfADumpAreReadBack)
{
    TTestDatabase db(TTestEngine::SQLite);
    // In the first user's name the dump has \t, \n, \\, \101, \x42, \r and \q. They stand for tab,
    // line feed, backslash, A (octal 101 is 65), B (hex 42 is 66), carriage return and a plain q,
    // as an unknown escape gives its own letter. The real tabs separate the fields, and \N alone
    // is NULL.
    WriteFile("escapes.backup", QByteArray(server::DumpHeader) + "1\n"
                                    "COPY \"s\".schema_version (version, applied) FROM stdin;\n1\tx\n\\.\n"
                                    "COPY s.audits (id) FROM stdin;\n\\.\n"
                                    "COPY s.users (name, role, password_hash, disabled, created) FROM stdin;\n"
                                    "a\\tb\\nc\\\\d\\101\\x42\\r\\q\tadmin\th\\\\ash\t1\t2026-01-01T00:00:00.000Z\n"
                                    "plain\tviewer\t\\N\t0\t2026-01-01T00:00:00.000Z\n"
                                    "\\.\n-- PostgreSQL database dump complete\n");
    const TRun run = Server(QStringList{"restore", "escapes.backup"} + StoreArgs(db));
    // the second user's NULL hash breaks NOT NULL: all or nothing
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "nothing was changed", "kivo-server");

    QByteArray fixed = ReadBytes("escapes.backup");
    // The tabs on both sides limit the replacement to a field that is exactly \N.
    fixed.replace("\t\\N\t", "\thash\t");
    WriteFile("escapes.backup", fixed);
    // Works only if the failed attempt left the store empty, as a store with data refuses a
    // restore.
    const TRun again = Server(QStringList{"restore", "escapes.backup"} + StoreArgs(db));
    ASSERT_EQ(again.Code, 0) << again.Err.constData();
    auto store = OpenStore(db);
    QString error;
    // The name with its escapes resolved; a single one read wrongly and the user isn't found.
    const auto user = store->FindUser(QStringLiteral("a\tb\nc\\dAB\rq"), &error);
    ASSERT_TRUE(user) << error.toStdString();
    EXPECT_EQ(user->PasswordHash, "h\\ash");
    EXPECT_TRUE(user->Disabled);
    EXPECT_EQ(user->Role, server::TRole::Admin);
    EXPECT_TRUE(store->FindUser("plain", &error));
}

// Written over the live database while serve runs, a backup corrupted the store it
// copied; anywhere in the data folder it is in the way of the store's own files.
TEST_F(ServerBackupCrossTest, ABackupIsNeverWrittenIntoTheDataFolderItCopies)
{
    TTestDatabase sqlite(TTestEngine::SQLite);
    WriteFile("pw", "s3cret Zoë\n");
    QFile::setPermissions("pw", QFile::ReadOwner | QFile::WriteOwner);
    const QStringList store = StoreArgs(sqlite);
    ASSERT_EQ(Server(QStringList{"user", "add", "rtolver", "--password-file", "pw"} + store).Code, 0);
    TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(serve.Start(QStringList{"serve", "--port", "0"} + store)) << serve.Errors().toStdString();
    const QString data = sqlite.DataDir();
    ASSERT_TRUE(QDir(data).mkpath("old"));
    // The live database and its two SQLite side files, a subfolder, and a detour: for a data
    // folder /t/d the last is /t/d/../d/x.backup, which is /t/d/x.backup. The folder has to be
    // recognised by where the path leads.
    for (const QString &target : {data + "/kivo-server.db", data + "/kivo-server.db-wal", data + "/kivo-server.db-shm",
                                  data + "/old/store.backup", data + "/../" + QDir(data).dirName() + "/x.backup"}) {
        SCOPED_TRACE(target.toStdString());
        const TRun backup = Server(QStringList{"backup", "-o", target} + store);
        EXPECT_EQ(backup.Code, 2);
        EXPECT_TRUE(backup.Err.contains("data folder")) << backup.Err.constData();
    }
    EXPECT_FALSE(QFile::exists(data + "/old/store.backup"));
    EXPECT_FALSE(QFile::exists(data + "/x.backup"));
    // The store can still be read and has its user after all the refused attempts, so none of them
    // wrote over the database.
    const TRun list = Server(QStringList{"user", "list"} + store);
    EXPECT_EQ(list.Code, 0) << list.Err.constData();
    EXPECT_TRUE(list.Out.contains("rtolver"));
    // The same command with a target outside the folder succeeds while serve is running: it was
    // the place that was refused, not a backup of a store in use.
    const TRun elsewhere = Server(QStringList{"backup", "-o", "store.backup"} + store);
    EXPECT_EQ(elsewhere.Code, 0) << elsewhere.Err.constData();
    EXPECT_EQ(serve.Stop(), 0) << serve.Errors().toStdString();
}
