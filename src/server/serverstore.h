#pragma once
#include "model/kivoreferencedata.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {
struct TParsedSyncPayload;
}

namespace kivo::server {

// What a user may do: an auditor pushes and pulls, a viewer reads reports, an admin
// does both and changes users, reference data and settings.
enum class TRole { Auditor, Viewer, Admin };
// "auditor", "viewer", "admin"
QString RoleName(TRole role);
std::optional<TRole> RoleFromName(const QString &name);

struct TUser {
    QString Name;
    TRole Role = TRole::Auditor;
    QString PasswordHash; // Argon2id, as libsodium writes it; never the password
    bool Disabled = false;
    QDateTime Created;    // UTC
    qint64 Id = 0;         // the row: a name removed and added again is another user
    qint64 Generation = 0; // of the credentials: every new password counts it up
};

// Where a push came from. User is the authenticated user (empty in hosted mode), Admin
// whether that user is an admin; Received is the server's clock (UTC). A client that
// sends the audit's moment method names it; a device's payload does not carry it.
// Which device a push came from, by the best evidence the protocol gives: a push names
// no device, but a device's authenticated pull (as the same user, from the same address,
// shortly before) and, weaker, its state report from the same address say which it was.
struct TPushDevice {
    QString Mac;            // empty when the evidence does not tell one device
    QString Evidence;       // in words, kept with the push
    QStringList Candidates; // the devices the evidence points at
    // Refused: its device is blocked, or, where the evidence tells no one device, a
    // blocked device's user pushes (hosted pushes have no user: a blocked candidate).
    bool Blocked = false;
};

struct TPushContext {
    QString User;
    QString Address;
    QDateTime Received;
    bool Admin = false;
    std::optional<TMomentMethod> SentMomentMethod;
    TPushDevice Device; // kept with the push; its device's last push is stamped
};

// What the store's failure means to whoever asked, from the engine's error text: "the
// server's disk is full" (so IT looks at the disk, not the network) or "the server
// cannot reach its database".
QString StoreProblem(const QString &error);

// Whether a hosted push that names this [Sync] Email may be taken: the address or its
// domain is among senders.
bool HostedSenderAllowed(const QStringList &senders, const QString &email);
// A sender as it is kept (an address or "@domain", lower case); empty when it is neither.
QString HostedSender(const QString &text);

// Stored: a new audit. Replaced: a re-push of a stored one. Ambiguous: stored beside an
// audit it cannot be told from (both marked for an admin). Refused: it would replace an
// audit another user stored (nothing changed; *error says whose). Outdated: another
// process upgraded the store's schema since this one started (nothing written).
enum class TStoreOutcome { Stored, Replaced, Ambiguous, Refused, Outdated };

// What a device's request is checked against before it is served.
struct TDeviceGate {
    bool Maintenance = false;
    bool Blocked = false;          // as IsDeviceBlocked answers for the MAC
    qint64 ReferenceRevision = 0; // changes with every import of the reference data
};

// One /kivostate.htm report as the device sent it; Time is the server's clock (UTC).
struct TStateReport {
    QString Mac;
    QString ComputerName;
    QString Ip;
    QString Version;
    int PendingAudits = 0;
    int LastAuditorId = 0;
    int LastPcaId = 0;
    QString Address; // the peer address the report came from
    QDateTime Time;
};

// What keeps unauthenticated state reports from filling the store; 0: no limit.
struct TStateReportCaps {
    // Devices never seen before that one address may add in an hour.
    int NewDevicesPerAddressHour = 0;
    // State-report rows kept per device; older ones are folded into the device's count
    // of folded reports (and the time of the first of them).
    int RowsPerDevice = 0;
};

// What became of a state report under the caps.
struct TStateReportOutcome {
    bool NewDeviceRefused = false; // a new device over its address's hourly cap: nothing kept
    int NewDevicesThisHour = 0;    // from that address, when refused
    int RowsFolded = 0;            // older rows of the device folded by this report
};

// What blocking a device refuses, for the admin to read before confirming.
struct TBlockPreview {
    QString Mac;
    QString User;           // the user of its latest pull
    QString Address;        // where it was last in contact from
    qint64 PushesAttributed = 0; // its pushes kept over the last 30 days
    QStringList OtherDevicesOfUser; // devices the same user pulled with
};

struct TDevice {
    QString Mac;
    QString ComputerName;
    QString Ip;
    QString Version;
    int PendingAudits = 0;
    int LastAuditorId = 0;
    int LastPcaId = 0;
    QString Address;
    QDateTime LastReport; // invalid: never
    QDateTime LastPull;
    QDateTime LastPush;
    bool Blocked = false;
};

// Filters of the audit list and the compliance report. Days are the audit's own
// created day (the device's local date), inclusive; invalid means open. Ids as
// decimal text (anything else is refused); empty means any. Facility is the
// facility's name: a device sends no facility id. Hcp narrows to observations of
// that HCP type id.
struct TAuditFilter {
    QDate From;
    QDate To;
    QString Facility;
    QString Pca;
    QString Hcp;
    QString Observer;
    QString Method; // the moment method 0, 1 or 2; empty means any
};

struct TStoredAudit {
    qint64 Id = 0;
    QString Session;
    int FacilityId = 0; // 0: the payload carries no facility id
    QString Facility;
    int PcaId = 0;
    QString Pca;
    int ObserverId = 0;
    QString Observer;
    QDateTime Created; // the device's local time, as it sent it (no zone)
    int MomentMethod = 0;
    QString Comment;
    int Pass = 0; // from the observation rows, by the core's rule
    int Total = 0;
    std::optional<double> Percentage; // none when Total is 0
    QDateTime Received; // UTC
    QString PushedBy;
    QString Email; // [Sync] Email of a hosted push
    bool ForeignObserver = false; // pushed by a user who is not the observer
    bool MethodAssumed = false;   // MomentMethod is the reference data's, not proven by the rows
    bool Ambiguous = false;       // another stored audit has the same identity
};

// One observation row of a stored audit, as the payload carried it. States are the
// shared core's TPassFailState (0 incomplete, 1 fail, 2 pass): State for the row,
// MomentStates[0..4] for moments 1..5.
struct TStoredObservation {
    int Page = 0;
    int Item = 0;
    int Group = 0; // 1..40 across the pages
    int HcpId = 0; // the server's HCP type id
    QString Hcp;   // its name as the device sent it
    QString Letter;
    bool BefPat = false;
    bool BefAsp = false;
    bool AftBfl = false;
    bool AftPat = false;
    bool AftTps = false;
    bool Rub = false;
    bool Wash = false;
    bool Missed = false;
    bool Gloves = false;
    bool Nails = false;
    bool Bracelets = false;
    bool Rings = false;
    int State = 0;
    int MomentStates[5] = {};
    std::optional<double> HandHygieneSeconds; // none without a timed hand hygiene
    QString Note;
};

// Per installation, for the reports: the opportunities a unit needs in a period before
// its rate is judged against its benchmark, and the moments an auditor should observe
// in a year to stay practised.
struct TReportSettings {
    qint64 MinimumOpportunities = 30;
    qint64 AuditorMinimumMoments = 100;
};
// Why settings cannot be kept (a value under 1 or over a million), or empty.
QString ReportSettingsProblem(const TReportSettings &settings);

// HcpMoment: by HCP type, each row with its five moments (which professions fail at
// which moment). Period: by the programme's audit periods, or by month where it has none.
enum class TGroup { Facility, Pca, Hcp, Moment, Observer, Week, Month, HcpMoment, Period };
// "facility", "pca", "hcp", "moment", "observer", "week", "month", "hcp-moment", "period"
std::optional<TGroup> GroupFromName(const QString &name);
// The names GroupFromName knows, for messages: "facility, pca, ... or period".
QString GroupNamesText();

// A named span of days a programme reports by (a national audit period, a quarter).
// An installation's periods never overlap; without any, reports go by calendar month.
struct TReportPeriod {
    qint64 Id = 0;
    QString Name;
    QDate First;
    QDate Last;
    bool operator==(const TReportPeriod &) const = default;
};
// Why a period cannot be kept as it stands (no name, a name over 80 characters, no or
// reversed days), or empty.
QString ReportPeriodProblem(const TReportPeriod &period);
// The calendar month holding day as a period named "2026-12".
TReportPeriod MonthPeriod(const QDate &day);
// The count periods a trend shows, oldest first: the last of defined (sorted by first
// day) that start on or before to, or without defined periods the calendar months up
// to to's.
std::vector<TReportPeriod> TrendPeriods(const std::vector<TReportPeriod> &defined, const QDate &to, int count);

// One line of a breakdown: sums of pass and total counts, never an average. Keys:
// facility name, PCA id, HCP type id, moment 1..5, observer id, "2026-W50",
// "2026-12"; in that key's order.
struct TComplianceRow {
    QString Key;
    QString Label;
    qint64 Pass = 0;
    qint64 Total = 0;
    // False for a unit of the reference data that no audit in the filters is of (the
    // report lists those too).
    bool Audited = true;
    // HcpMoment: pass and total of moments 1..5.
    std::vector<std::pair<qint64, qint64>> Moments;
    // The audits behind the line; none by moment, where an audit counts under several.
    std::optional<qint64> Audits;
};

// One auditor's practice over a span of days.
struct TAuditorActivity {
    qint64 ObserverId = 0;
    QString Name;
    qint64 Audits = 0;
    qint64 Moments = 0; // opportunities observed
    qint64 Units = 0;   // distinct units visited
};

// What the devices record beside compliance, over the observations a filter selects.
// Each figure is a pass and a total (n) for the one proportion rule.
struct TIndicators {
    // Observations with gloves marked, of all of them; by moment 1..5, of those that
    // ticked the moment.
    std::pair<qint64, qint64> Gloves;
    std::pair<qint64, qint64> GlovesByMoment[5];
    QString MomentNames[5]; // as the reference data names them
    // Observations whose professional has nails, bracelets and rings all unmarked (a mark
    // records a finding), of those whose professional's marks were sent: the device
    // records them once per professional, on the group's first row.
    std::pair<qint64, qint64> BareBelowElbows;
    // Timers the auditor stopped by hand (never the ones the program ended, which
    // measured nothing): their count, the median seconds, and how many lasted at least
    // the action's minimum.
    struct TTimed {
        qint64 Timed = 0;
        std::optional<double> MedianSeconds;
        qint64 LongEnough = 0;
    };
    TTimed Rub;  // at least RubMinimumSeconds
    TTimed Wash; // at least WashMinimumSeconds
    static constexpr double RubMinimumSeconds = 20;
    static constexpr double WashMinimumSeconds = 40;
};

// A scratchpad note of a stored audit, at the first item of its group of four.
struct TStoredScratchpad {
    int Page = 0;
    int Item = 0;
    QString Text;
};

// One line of a stored audit's transaction log. Time is the device's date-time
// (days since 1899-12-30, local time).
struct TStoredTransaction {
    double Time = 0;
    int Page = 0;
    int Item = 0;
    int Action = 0;
    QString Setting;
};

// One observation behind a report, with the audit it belongs to.
struct TAuditObservation {
    TStoredAudit Audit;
    TStoredObservation Observation;
};

// The values stored audits carry, for the filters of the report pages.
struct TAuditValues {
    QStringList Facilities;
    struct TPca {
        int Id = 0;
        QString Facility;
        QString Name;
    };
    std::vector<TPca> Pcas;
    std::vector<std::pair<int, QString>> HcpTypes;
    std::vector<std::pair<int, QString>> Observers;
    std::vector<int> Methods;
};

// A signed-in browser. The store keeps only a hash of the session id; User is read
// with it, so a disabled user or a changed role counts at once. A session is the user
// row's and its credentials' generation: a new password or a removed user ends it.
struct TWebSession {
    QByteArray IdHash;
    QString Csrf;
    QDateTime Created;  // UTC
    QDateTime LastSeen; // UTC
    TUser User;
};

// Why a reference edit did not happen.
enum class TEditOutcome { Done, NotFound, Conflict, Invalid, Failed };

struct TAdminLogEntry {
    qint64 Id = 0;
    QDateTime Time; // UTC
    QString Actor;
    QString Action;
    QString Detail;
};

// The server's database: one interface, two engines (SQLite in the data folder, or
// PostgreSQL). Every method is safe to call from several threads at once and from
// several processes sharing the database; each change is one transaction. Methods
// that can fail return false or an empty optional and set *error (when not null) to
// one line naming the problem.
class TServerStore {
public:
    virtual ~TServerStore() = default;

    // databaseUrl empty: SQLite in dataDir/kivo-server.db (the folder is made when
    // missing). "postgresql://..." or "postgres://...": that database; dataDir is
    // then unused. Runs the migrations the database has not had yet.
    static std::unique_ptr<TServerStore> Open(const QString &dataDir, const QString &databaseUrl, QString *error);

    virtual QString Engine() const = 0; // "sqlite" or "postgresql"

    // ---- audits ----
    // The parsed payload and the text it was parsed from, in one transaction. The same
    // audit (session name, created time, observer) pushed again replaces the stored
    // rows; every payload text received is kept.
    virtual bool StoreAudit(const TParsedSyncPayload &payload, const QString &payloadText,
                            const TPushContext &context, TStoreOutcome *outcome, QString *error) = 0;
    // Newest created first.
    virtual std::optional<std::vector<TStoredAudit>> ListAudits(const TAuditFilter &filter, qint64 offset,
                                                                qint64 limit, QString *error) = 0;
    virtual std::optional<qint64> CountAudits(const TAuditFilter &filter, QString *error) = 0;
    // Every payload text received for the audit, oldest first.
    virtual std::optional<QStringList> AuditPayloads(qint64 auditId, QString *error) = 0;
    // The audit's observation rows in page and item order (the rows of its latest push).
    virtual std::optional<std::vector<TStoredObservation>> AuditObservations(qint64 auditId, QString *error) = 0;
    virtual std::optional<std::vector<TComplianceRow>> Compliance(TGroup group, const TAuditFilter &filter,
                                                                  QString *error) = 0;
    // What each observer observed in the days from..to (inclusive): audits, moments
    // (opportunities) and units visited; by the most moments first.
    virtual std::optional<std::vector<TAuditorActivity>> AuditorActivity(const QDate &from, const QDate &to,
                                                                         QString *error) = 0;
    // Gloves, bare below the elbows and hand hygiene times of the observations the filter
    // selects (an HCP type filter narrows them to that type).
    virtual std::optional<TIndicators> Indicators(const TAuditFilter &filter, QString *error) = 0;
    // nullopt with *error empty: no such audit
    virtual std::optional<TStoredAudit> FindAudit(qint64 auditId, QString *error) = 0;
    virtual std::optional<std::vector<TStoredScratchpad>> AuditScratchpads(qint64 auditId, QString *error) = 0;
    virtual std::optional<std::vector<TStoredTransaction>> AuditTransactions(qint64 auditId, QString *error) = 0;
    // The observations of the audits the filter selects (an HCP type filter narrows
    // them to that type), newest audit first, each audit's in page and item order.
    virtual std::optional<std::vector<TAuditObservation>> FilteredObservations(const TAuditFilter &filter,
                                                                               QString *error) = 0;
    virtual std::optional<TAuditValues> AuditValues(QString *error) = 0;
    // The month tables recomputed from the audits and compared with what they hold:
    // the rows that differ (missing, surplus or other sums). With repair, they are
    // rebuilt from the audits in the same transaction.
    struct TMonthCheck {
        qint64 AuditMonths = 0; // rows of audit_months that differ
        qint64 HcpMonths = 0;   // rows of hcp_months that differ
    };
    virtual std::optional<TMonthCheck> CheckMonthTables(bool repair, QString *error) = 0;

    // ---- users ---- (actor names who made the change, for the admin log)
    virtual bool AddUser(const TUser &user, const QString &actor, QString *error) = 0; // fails when the name exists
    // Removing, disabling or demoting the last enabled admin fails (*outcome Conflict):
    // nobody could administer the server any more.
    virtual bool RemoveUser(const QString &name, const QString &actor, QString *error,
                            TEditOutcome *outcome = nullptr) = 0;
    // The given fields of one user in one transaction: every change or none.
    struct TUserChange {
        std::optional<TRole> Role;
        std::optional<bool> Disabled;
        std::optional<QString> PasswordHash;
    };
    virtual bool UpdateUser(const QString &name, const TUserChange &change, const QString &actor, QString *error,
                            TEditOutcome *outcome = nullptr) = 0;
    bool SetPasswordHash(const QString &name, const QString &hash, const QString &actor, QString *error)
    {
        return UpdateUser(name, {std::nullopt, std::nullopt, hash}, actor, error);
    }
    bool SetRole(const QString &name, TRole role, const QString &actor, QString *error)
    {
        return UpdateUser(name, {role, std::nullopt, std::nullopt}, actor, error);
    }
    bool SetDisabled(const QString &name, bool disabled, const QString &actor, QString *error)
    {
        return UpdateUser(name, {std::nullopt, disabled, std::nullopt}, actor, error);
    }
    // nullopt with *error empty: no such user
    virtual std::optional<TUser> FindUser(const QString &name, QString *error) = 0;
    virtual std::optional<std::vector<TUser>> ListUsers(QString *error) = 0;

    // ---- reference data (the server-owned sections devices pull) ----
    // Replaces all reference data with the server-owned sections of the INI text;
    // other sections are refused.
    virtual bool ImportReference(const QString &iniText, const QString &actor, QString *error) = 0;
    // The server-owned sections in their pull order, CR LF line ends; empty when none.
    virtual std::optional<QString> ReferenceIni(QString *error) = 0;
    virtual std::optional<TReferenceData> Reference(QString *error) = 0;
    // Changes whenever the reference data changes.
    virtual std::optional<QString> ConfigHash(QString *error) = 0;
    // One entry of a server-owned section (its name without brackets, any case). In
    // [PCA], [Auditors], [HCP Types] and [Notes] the keys are ids that are never used
    // twice: a new key that was used before is a Conflict. Each edit bumps the
    // revision (so the hash changes) and writes the admin log.
    virtual TEditOutcome SetReferenceEntry(const QString &section, const QString &key, const QString &value,
                                           const QString &actor, QString *error) = 0;
    // A new entry under the next id never used in the section; its key. *outcome
    // (when not null) says why there is none.
    virtual std::optional<QString> AddReferenceEntry(const QString &section, const QString &value,
                                                     const QString &actor, QString *error,
                                                     TEditOutcome *outcome = nullptr) = 0;
    virtual TEditOutcome RemoveReferenceEntry(const QString &section, const QString &key, const QString &actor,
                                              QString *error) = 0;

    // ---- devices ----
    virtual bool RecordStateReport(const TStateReport &report, QString *error, const TStateReportCaps &caps = {},
                                   TStateReportOutcome *outcome = nullptr) = 0;
    virtual bool RecordPull(const QString &mac, const QString &ip, const QString &version, const QString &address,
                            const QDateTime &time, QString *error, const QString &user = {}) = 0;
    virtual bool SetDeviceBlocked(const QString &mac, bool blocked, const QString &actor, QString *error) = 0;
    // A device is known by its MAC (its pulls and state reports name it).
    virtual std::optional<bool> IsDeviceBlocked(const QString &mac, QString *error) = 0;
    // A push names no device: the one it came from by the evidence of pulls and state
    // reports within 15 minutes before time, and whether a block refuses it.
    virtual std::optional<TPushDevice> PushDevice(const QString &user, const QString &address, const QDateTime &time,
                                                  QString *error) = 0;
    virtual std::optional<TBlockPreview> BlockPreview(const QString &mac, QString *error) = 0;
    virtual std::optional<std::vector<TDevice>> ListDevices(QString *error) = 0;
    // Maintenance, IsDeviceBlocked and the reference revision in one read: the checks
    // every device request makes, and what tells a cached copy of the reference data
    // (Reference) whether it is still current.
    virtual std::optional<TDeviceGate> DeviceGate(const QString &mac, QString *error) = 0;

    // ---- server settings and the admin log ----
    virtual bool SetMaintenance(bool on, const QString &actor, QString *error) = 0;
    virtual std::optional<bool> Maintenance(QString *error) = 0;
    // Hosted mode: the senders whose pushes are taken, each an e-mail address
    // ("ipc@example.org") or a whole domain ("@example.org"); compared without case.
    virtual std::optional<QStringList> HostedSenders(QString *error) = 0;
    virtual bool SetHostedSenders(const QStringList &senders, const QString &actor, QString *error) = 0;
    virtual std::optional<TReportSettings> ReportSettings(QString *error) = 0;
    // Refuses values under 1 or over a million, naming the setting.
    virtual bool SetReportSettings(const TReportSettings &settings, const QString &actor, QString *error) = 0;
    // The audit periods by first day.
    virtual std::optional<std::vector<TReportPeriod>> ReportPeriods(QString *error) = 0;
    // Adds period (Id 0; its new id is set) or changes the one with its Id. Invalid (see
    // ReportPeriodProblem), Conflict when its days overlap another period's or its name is
    // taken, NotFound for an unknown Id; error says why.
    virtual TEditOutcome SaveReportPeriod(TReportPeriod &period, const QString &actor, QString *error) = 0;
    virtual TEditOutcome RemoveReportPeriod(qint64 id, const QString &actor, QString *error) = 0;
    // Newest first.
    virtual std::optional<std::vector<TAdminLogEntry>> AdminLog(qint64 offset, qint64 limit, QString *error) = 0;
    virtual std::optional<qint64> CountAdminLog(QString *error) = 0;

    // ---- web sessions ----
    virtual bool AddSession(const TWebSession &session, QString *error) = 0;
    // nullopt with *error empty: no such session (or its user is gone)
    virtual std::optional<TWebSession> FindSession(const QByteArray &idHash, QString *error) = 0;
    virtual bool TouchSession(const QByteArray &idHash, const QDateTime &time, QString *error) = 0;
    virtual bool RemoveSession(const QByteArray &idHash, QString *error) = 0;
    // Sessions idle since before idleBefore or created before createdBefore.
    virtual bool RemoveExpiredSessions(const QDateTime &idleBefore, const QDateTime &createdBefore, QString *error) = 0;
};

} // namespace kivo::server
