/*
 * Builds the audits that the load commands push, runs serve as a child process, plays the devices
 * over HTTP and compares the store with what was pushed. The workspace first moves the process
 * into a scratch folder, writes a demo configuration there and stores one audit of each row set to
 * learn how many observation rows the store keeps. MakeAudit then gives every audit the figures,
 * text and row count that CheckStore later expects to find. The same user and password are put
 * into the store by PrepareStore and sent by the device client. A workspace must be asked for
 * Ready before use, because its constructor records a failure instead of throwing.
 */
#include "loadkit.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "server/passwords.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "sync/kivosyncpull.h"
#include "sync/syncprotocol.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <httplib.h>
#include <sqlite3.h>

namespace kivo::load {

using namespace kivo::server;

namespace {

// Row sets repeat: AutoFill's seeds 1..RowSets give audits of different sizes.
constexpr int RowSets = 7;

QByteArray FileBytes(const QString &name)
{
    QByteArray bytes;
    ReadWholeFile(name, bytes);
    return bytes;
}

} // namespace

TLoadWorkspace::TLoadWorkspace()
{
    if (!FDir.isValid()) {
        FError = QStringLiteral("cannot make a scratch folder");
        return;
    }
    // Kept for the destructor. It stays empty when the scratch folder could not be made, and the
    // destructor then leaves the current folder alone.
    FOldDir = QDir::currentPath();
    // Changes the folder of the whole process: from here on relative names, such as kivo2.ini
    // below, mean files in the scratch folder.
    QDir::setCurrent(FDir.path());
    // Must come before the two reads of the configuration that follow: FReference and the
    // reference file are both taken from it, so the audits and the store agree on the same lists.
    WriteDemoConfiguration();
    FReference = TReferenceData::FromDeviceConfig();
    WriteFileAtomically(PasswordFile(), Password + '\n', false);
    WriteFileAtomically(ReferenceFile(), ServerOwnedLines(FileBytes(QStringLiteral("kivo2.ini"))), false);

    // How many observation rows the store keeps of each row set: counted once by a
    // scratch store, so that every later audit of that set must show as many.
    QString error;
    const auto scratch = TServerStore::Open(FDir.filePath(QStringLiteral("calibration")), QString(), &error);
    if (!scratch) {
        FError = "calibration store: " + error;
        return;
    }
    for (int set = 0; set < RowSets; ++set) {
        // Makes the slot that back() fills at the end of this pass. Until then -1 stands for not
        // yet counted, and that is also what MakeAudit puts into this calibration audit.
        FObservations.push_back(-1);
        const TLoadAudit audit = MakeAudit(QStringLiteral("calibration%1").arg(set), set);
        // The body takes the way of a real push, decoded, parsed and stored, so the number counted
        // is what the store keeps and not what AutoFill made.
        const TParsedSyncPayload parsed = ParseSyncPayload(DecodeFormBody(audit.Body), FReference);
        TStoreOutcome outcome{};
        if (!parsed.Loaded
            || !scratch->StoreAudit(parsed, audit.Text, {User, "127.0.0.1", QDateTime::currentDateTimeUtc()},
                                    &outcome, &error)) {
            FError = "calibration: " + (parsed.Loaded ? error : parsed.Error);
            return;
        }
        // Asks for one audit, the newest. That is the one just stored, as its index and so its
        // created time are higher than those of the passes before.
        const auto stored = scratch->ListAudits({}, 0, 1, &error);
        const auto rows = stored && !stored->empty() ? scratch->AuditObservations(stored->front().Id, &error)
                                                     : std::nullopt;
        if (!rows) {
            FError = "calibration: " + error;
            return;
        }
        FObservations.back() = int(rows->size());
    }
}

TLoadWorkspace::~TLoadWorkspace()
{
    if (!FOldDir.isEmpty())
        QDir::setCurrent(FOldDir);
}

// Gives the constructor's failure text, or an empty one when all went well; error may be null.
bool TLoadWorkspace::Ready(QString *error) const
{
    if (error)
        *error = FError;
    return FError.isEmpty();
}

QString TLoadWorkspace::PasswordFile() const { return FDir.filePath(QStringLiteral("password.txt")); }
QString TLoadWorkspace::ReferenceFile() const { return FDir.filePath(QStringLiteral("reference.ini")); }

// Makes the audit as a device would: fill it, write its sync file, read that back and encode it as
// a form body. The expected values are then taken from the encoded body, so they describe exactly
// what is sent.
TLoadAudit TLoadWorkspace::MakeAudit(const QString &session, int index)
{
    TAuditObj audit(FReference);
    // created times grow with index, so a batch made last is the newest in the store
    const double created = EncodeDateTime(2026, 12, 15, 6, 0) + index * OneSecond;
    audit.SetFileName(session);
    // The whole part of the value is the day and the fraction the time within it: 6:00 is 0.25.
    // Index 3 gives 06:00:03.
    audit.SetDate(std::floor(created));
    audit.SetTime(created - std::floor(created));
    audit.SetStartTime(created);
    audit.SetAuditor(711);
    audit.SetPatientCareArea(268);
    audit.SetFacilityName(QStringLiteral("Hospital A"));
    audit.SetPatientCareName(QStringLiteral("3 West"));
    // Index 8 gives set 1 and so seed 2. Audits whose indexes differ by a multiple of 7 have the
    // same rows, which is why one count per set is enough.
    const int set = index % RowSets;
    AutoFill(audit, std::uint32_t(set + 1));
    const QString name = ConvertAuditToSync(audit, FReference, smTalvenor, QString(), mfTalvenor);
    const QByteArray bytes = FileBytes(name);
    // The file was just a step on the way; left in place, a long run would pile up one for every
    // audit.
    QFile::remove(name);

    TLoadAudit out;
    out.Session = session;
    out.Body = EncodeFormBody(FromCp1252(bytes));
    const QStringList lines = DecodeFormBody(out.Body);
    // CheckStore compares this text with the stored payload character by character, so the line
    // ends have to be the ones the store keeps.
    out.Text = lines.join(QStringLiteral("\r\n"));
    const TParsedSyncPayload parsed = ParseSyncPayload(lines, FReference);
    out.Pass = parsed.Pass;
    out.Total = parsed.Total;
    // Row sets not yet calibrated give -1, a count no stored audit can match.
    out.Observations = set < int(FObservations.size()) ? FObservations[set] : -1;
    return out;
}

// Makes a store ready for pushes: the user the device client logs in as, and the reference data
// the audits were built from. Here error must not be null.
bool TLoadWorkspace::PrepareStore(const QString &dataDir, const QString &url, QString *error) const
{
    const auto store = TServerStore::Open(dataDir, url, error);
    if (!store)
        return false;
    // No user can mean unknown or a failed lookup; the error text tells them apart. A text left
    // over from an earlier call could pass for a failure, so callers start with an empty one.
    const std::optional<TUser> existing = store->FindUser(User, error);
    if (!existing && !error->isEmpty())
        return false;
    // An existing user is kept as it is, so the same store can be prepared again for another run.
    if (!existing
        && !store->AddUser({User, TRole::Auditor, HashPassword(Password), false, QDateTime::currentDateTimeUtc()},
                           QStringLiteral("kivo-load"), error))
        return false;
    return store->ImportReference(FromCp1252(FileBytes(ReferenceFile())), QStringLiteral("kivo-load"), error);
}

bool IsLoopback(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("[::1]")
           || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

TServeProcess::~TServeProcess()
{
    if (Running())
        Kill();
}

// Returns once serve has printed its port as the first line on standard output, which is needed
// because it is started with port 0 and picks one itself. On every failure after the start the
// process is killed before returning.
bool TServeProcess::Start(const QString &program, const QStringList &arguments, const QString &logFile,
                          QString *error)
{
    // Appending keeps the log of earlier rounds, since the crash run starts serve many times with
    // one file.
    FProcess.setStandardErrorFile(logFile, QIODevice::Append);
    FProcess.start(program, arguments);
    if (!FProcess.waitForStarted(10000)) {
        *error = program + ": " + FProcess.errorString();
        return false;
    }
    // Output can arrive in pieces, so this waits for a whole line. The 20 seconds apply to each
    // wait, not to the sum.
    while (!FProcess.canReadLine()) {
        if (!FProcess.waitForReadyRead(20000)) {
            *error = program + " did not announce its port (see " + logFile + ")";
            Kill();
            return false;
        }
    }
    FPort = FProcess.readLine().trimmed().toInt();
    // toInt gives 0 for text that is no number, so this catches that case too.
    if (FPort <= 0) {
        *error = program + " announced no port (see " + logFile + ")";
        Kill();
        return false;
    }
    return true;
}

void TServeProcess::Kill()
{
    if (FProcess.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(FProcess.processId()), SIGKILL);
    // Waits until the process has really ended, so the caller can open the store without serve
    // still holding it.
    FProcess.waitForFinished(20000);
}

// Asks serve to end by itself and tells whether it did so with status 0. If it had already ended,
// its earlier exit is judged the same way; if it needs more than 30 seconds, it is killed and the
// answer is false.
bool TServeProcess::Stop()
{
    if (FProcess.state() == QProcess::NotRunning)
        return FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0;
    ::kill(pid_t(FProcess.processId()), SIGTERM);
    if (!FProcess.waitForFinished(30000)) {
        Kill();
        return false;
    }
    return FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0;
}

// Device 300 becomes 02-00-00-00-01-2C and TABLET-300: the last two bytes hold the number, so
// devices up to 65535 have different addresses.
TDeviceClient::TDeviceClient(int port, int device)
    : FPort(port),
      FMac(QStringLiteral("02-00-00-00-%1-%2").arg(device / 256, 2, 16, QChar('0')).arg(device % 256, 2, 16, QChar('0')).toUpper()),
      FName(QStringLiteral("TABLET-%1").arg(device, 3, 10, QChar('0')))
{
}

namespace {

// Every call uses a new client, so the time measured includes making the connection. Without an
// HTTP answer, Status keeps its initial value and Body holds the reason in parentheses, which
// cannot be mistaken for result=1.
template <typename Call> TAnswer Timed(int port, bool auth, Call call)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(60));
    if (auth)
        client.set_basic_auth(TLoadWorkspace::User.toStdString(), TLoadWorkspace::Password.toStdString());
    const httplib::Headers headers{{"User-Agent", SyncUserAgent().toStdString()}};
    const auto start = std::chrono::steady_clock::now();
    const httplib::Result result = call(client, headers);
    TAnswer answer;
    answer.Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result) {
        answer.Status = result->status;
        answer.Body = result->body;
    } else {
        answer.Body = "(" + httplib::to_string(result.error()) + ")";
    }
    return answer;
}

} // namespace

TAnswer TDeviceClient::Probe()
{
    return Timed(FPort, false, [](httplib::Client &c, const httplib::Headers &h) { return c.Get("/login.htm", h); });
}

TAnswer TDeviceClient::Push(const QByteArray &body)
{
    return Timed(FPort, true, [&](httplib::Client &c, const httplib::Headers &h) {
        return c.Post("/audit.htm", h, body.constData(), size_t(body.size()), "application/x-www-form-urlencoded");
    });
}

TAnswer TDeviceClient::Pull()
{
    const std::string target = ("/sync.htm?type=config&mac=" + FMac + "&deviceip=127.0.0.1&version=load")
                                   .toStdString();
    return Timed(FPort, true, [&](httplib::Client &c, const httplib::Headers &h) { return c.Get(target, h); });
}

TAnswer TDeviceClient::State(int pending)
{
    const std::string target = QStringLiteral("/kivostate.htm?&mac=%1&device=%2&ip=127.0.0.1&audits=%3"
                                              "&lastauditorid=711&lastpcaid=268&version=load")
                                   .arg(FMac, FName)
                                   .arg(pending)
                                   .toStdString();
    return Timed(FPort, false, [&](httplib::Client &c, const httplib::Headers &h) { return c.Get(target, h); });
}

// The nearest-rank method, which returns a value that was measured and never one in between. For
// 10 values and p 95, 9.5 is rounded up to rank 10, the largest; p 0 gives rank 0, which is raised
// to 1, the smallest. The vector is passed by value because it gets sorted.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Compares the stored audits whose session starts with prefix against those pushed and adds a line
// to problems for each mismatch. Only audits found once and whole are counted. The clients must
// have been joined before, as Answered is read here.
TStoreCheck CheckStore(TServerStore &store, const std::vector<TLoadAudit> &audits, const QString &prefix,
                       qint64 newest, QStringList &problems)
{
    TStoreCheck check;
    QString error;
    QHash<QString, std::vector<TStoredAudit>> stored;
    constexpr qint64 Page = 1000;
    // With newest 2500 the pages are 1000, 1000 and 500; with 0 or less the loop runs until a page
    // comes back short.
    for (qint64 offset = 0; newest <= 0 || offset < newest; offset += Page) {
        const qint64 limit = newest > 0 ? std::min(Page, newest - offset) : Page;
        const auto page = store.ListAudits({}, offset, limit, &error);
        if (!page) {
            problems << "cannot list the audits: " + error;
            return check;
        }
        for (const TStoredAudit &a : *page)
            if (a.Session.startsWith(prefix))
                stored[a.Session].push_back(a);
        if (qint64(page->size()) < limit)
            break;
    }
    QHash<QString, const TLoadAudit *> pushed;
    for (const TLoadAudit &audit : audits)
        pushed.insert(audit.Session, &audit);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        if (!pushed.contains(it.key()))
            problems << it.key() + ": stored, never pushed";

    for (const TLoadAudit &audit : audits) {
        const std::vector<TStoredAudit> found = stored.value(audit.Session);
        // An audit that was not answered may be missing, since its push can have been lost on the
        // way. One answered with result=1 may not.
        if (found.empty()) {
            if (audit.Answered)
                problems << audit.Session + ": answered result=1 but not stored";
            continue;
        }
        if (found.size() > 1) {
            problems << audit.Session + QStringLiteral(": stored %1 times").arg(found.size());
            continue;
        }
        const TStoredAudit &a = found.front();
        QStringList faults;
        if (a.Pass != audit.Pass || a.Total != audit.Total)
            faults << QStringLiteral("figures %1/%2, pushed %3/%4").arg(a.Pass).arg(a.Total).arg(audit.Pass).arg(audit.Total);
        const auto rows = store.AuditObservations(a.Id, &error);
        if (!rows)
            faults << "observations unreadable: " + error;
        else if (int(rows->size()) != audit.Observations)
            faults << QStringLiteral("%1 observations, pushed %2").arg(rows->size()).arg(audit.Observations);
        const auto payloads = store.AuditPayloads(a.Id, &error);
        if (!payloads)
            faults << "payload unreadable: " + error;
        else if (payloads->size() != 1 || payloads->front() != audit.Text)
            faults << QStringLiteral("%1 payload texts, not the one pushed verbatim").arg(payloads->size());
        // Unanswered audits are held to the same standard: the store may have kept one whose
        // answer got lost, but never a part of one.
        if (!faults.isEmpty()) {
            problems << audit.Session + (audit.Answered ? " (answered): " : " (unanswered): ") + faults.join("; ");
            continue;
        }
        ++(audit.Answered ? check.Answered : check.Unanswered);
    }
    return check;
}

// For SQLite the file is checked through the library first, before the store's own code opens it;
// with a database URL that step is skipped.
std::unique_ptr<TServerStore> OpenCheckedStore(const QString &dataDir, const QString &url, QString *error)
{
    if (url.isEmpty()) {
        const QByteArray path = QDir(dataDir).filePath(QStringLiteral("kivo-server.db")).toLocal8Bit();
        sqlite3 *db = nullptr;
        // Without the create flag a missing file is an error and not a new, empty database that
        // would pass the check. Write access lets SQLite recover from the journal that a killed
        // process leaves behind.
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            *error = QString::fromLocal8Bit(path) + ": " + QString::fromUtf8(sqlite3_errmsg(db));
            // SQLite wants the handle closed even when opening failed, and the message above has
            // to be read before that.
            sqlite3_close(db);
            return nullptr;
        }
        QStringList answer;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                answer << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        // The statement goes first, because sqlite3_close refuses a connection that still has one
        // open. If preparing failed the pointer is null, which finalize accepts.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        // A sound database answers with the single row "ok", a damaged one with a row for each
        // fault. If the check could not run, the list is empty and that fails too.
        if (answer != QStringList{QStringLiteral("ok")}) {
            *error = "integrity_check: " + (answer.isEmpty() ? QStringLiteral("no answer") : answer.join("; "));
            return nullptr;
        }
    }
    return TServerStore::Open(dataDir, url, error);
}

} // namespace kivo::load
