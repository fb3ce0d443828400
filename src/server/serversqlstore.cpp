// TServerStore over TDatabase: one set of queries for SQLite and PostgreSQL.
#include "serverdb.h"
#include "serverschema.h"
#include "serverstore.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/inifile.h"
#include "storage/kivosyncpayloadreader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHash>
#include <QRegularExpression>

#include <array>
#include <map>
#include <mutex>

namespace kivo::server {

namespace {

using TWork = std::function<bool(TDbConnection &, QString *)>;

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString UtcText(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QDateTime FromUtcText(const QString &text)
{
    if (text.isEmpty())
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

QString NowUtc() { return UtcText(QDateTime::currentDateTimeUtc()); }

// "INSERT INTO table (a, b) VALUES ($1, $2), ($3, $4)" for rows rows; each text is
// built once per process (a batch of 512 rows is a long text to build per push).
QString MultiRowInsert(const QString &table, const QStringList &columns, int rows)
{
    static std::mutex lock;
    static QHash<QString, QString> built;
    const QString key = table + QLatin1Char(' ') + QString::number(rows) + QLatin1Char(' ') + columns.join(QLatin1Char(','));
    {
        const std::lock_guard guard(lock);
        const auto found = built.constFind(key);
        if (found != built.constEnd())
            return *found;
    }
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(table, columns.join(QLatin1String(", ")));
    int n = 1;
    for (int r = 0; r < rows; ++r) {
        sql += r ? QStringLiteral(", (") : QStringLiteral("(");
        for (int c = 0; c < columns.size(); ++c, ++n)
            sql += (c ? QStringLiteral(", $") : QStringLiteral("$")) + QString::number(n);
        sql += QLatin1Char(')');
    }
    const std::lock_guard guard(lock);
    built.insert(key, sql);
    return sql;
}

// Inserts rows of columns.size() values each in as few statements as the engines'
// parameter limits allow, of power-of-two row counts: few round trips, and a small
// bounded set of statement texts for each connection to prepare and keep.
bool InsertRows(TDbConnection &c, const QString &table, const QStringList &columns, const TDbParams &values,
                QString *error)
{
    // Many rows (an audit's observations) go by the engine's bulk path where it has one:
    // two round trips, and no thousands of parameters to read.
    constexpr size_t CopyFromRows = 32;
    if (c.CanCopy() && values.size() >= CopyFromRows * size_t(columns.size()))
        return c.Copy(table, columns, values, error);
    constexpr int MaxParams = 30000;
    const int width = int(columns.size());
    int batch = 512;
    while (batch > 1 && batch * width > MaxParams)
        batch /= 2;
    const int rows = int(values.size()) / width;
    for (int first = 0; first < rows;) {
        while (batch > rows - first)
            batch /= 2;
        const TDbParams part(values.begin() + first * width, values.begin() + (first + batch) * width);
        if (!c.Exec(MultiRowInsert(table, columns, batch), part, nullptr, error))
            return false;
        first += batch;
    }
    return true;
}

bool AddAdminLog(TDbConnection &c, const QString &actor, const QString &action, const QString &detail, QString *error)
{
    return c.Exec(QStringLiteral("INSERT INTO admin_log (time, actor, action, detail) VALUES ($1, $2, $3, $4)"),
                  {NowUtc(), actor, action, detail}, nullptr, error);
}

// A statement on the user named by its $1 that returns the rows it touched, and its line
// in the admin log; fails when there is no such user.
bool UserStatement(TDbConnection &c, const QString &sql, const TDbParams &params, const QString &actor,
                   const QString &action, const QString &detail, QString *error)
{
    TDbResult r;
    if (!c.Exec(sql, params, &r, error))
        return false;
    if (r.Rows() == 0) {
        SetError(error, QStringLiteral("no user \"%1\"").arg(std::get<QString>(params[0])));
        return false;
    }
    return AddAdminLog(c, actor, action, detail, error);
}

// The server-owned sections in the order a pull erases them: the order they are kept and sent in.
const QStringList &ReferenceSections()
{
    static const QStringList sections = {cfg::Appliance, cfg::AuditConfiguration, cfg::PCA,   cfg::Auditors,
                                         cfg::HCPTypes,  cfg::Moments,            cfg::Notes, cfg::Benchmarks};
    return sections;
}

int SectionRank(const QString &name)
{
    for (int i = 0; i < ReferenceSections().size(); ++i)
        if (SameIniName(name, ReferenceSections()[i]))
            return i;
    return -1;
}

// Moment names when the reference data has no [Moments] line for one.
const char *const DefaultMomentNames[] = {"Before patient contact", "Before aseptic procedure",
                                          "After body fluid exposure", "After patient contact",
                                          "After touching patient surroundings"};

QString LineValue(const QString &line) { return line.section(QLatin1Char('='), 1); }

// The value for key among "key=value" lines, or nothing.
std::optional<QString> LookupLine(const QStringList &lines, const QString &key)
{
    for (const QString &line : lines)
        if (line.section(QLatin1Char('='), 0, 0) == key)
            return LineValue(line);
    return std::nullopt;
}

struct TReferenceRow {
    QString Section;
    QString Key;
    QString Value;
    int Rank = 0;
    int Position = 0; // 0: the section's header
};

// The reference rows in their order.
bool LoadReference(TDbConnection &c, std::vector<TReferenceRow> *rows, QString *error)
{
    TDbResult r;
    if (!c.Exec(QStringLiteral("SELECT section, key, value, section_rank, position FROM reference_entries "
                               "ORDER BY section_rank, position"),
                {}, &r, error))
        return false;
    rows->clear();
    for (int i = 0; i < r.Rows(); ++i)
        rows->push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), int(r.Int(i, 3)), int(r.Int(i, 4))});
    return true;
}

QString ReferenceText(const std::vector<TReferenceRow> &rows)
{
    QString text;
    for (const TReferenceRow &row : rows) {
        if (row.Position == 0)
            text += (text.isEmpty() ? QString() : QStringLiteral("\r\n")) + QLatin1Char('[') + row.Section
                    + QStringLiteral("]\r\n");
        else
            text += row.Key + QLatin1Char('=') + row.Value + QStringLiteral("\r\n");
    }
    return text;
}

bool LoadRevision(TDbConnection &c, qint64 *revision, QString *error)
{
    TDbResult r;
    if (!c.Exec(QStringLiteral("SELECT value FROM settings WHERE name = 'reference_revision'"), {}, &r, error))
        return false;
    *revision = r.Rows() ? r.Text(0, 0).toLongLong() : 0;
    return true;
}

// Every change of the reference data: the hash devices compare changes with it.
bool BumpRevision(TDbConnection &c, QString *error)
{
    return c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ('reference_revision', '1') "
                                 "ON CONFLICT (name) DO UPDATE SET value = "
                                 "CAST(CAST(settings.value AS BIGINT) + 1 AS TEXT)"),
                  {}, nullptr, error);
}

// The sections whose keys are ids: an id once used is never given again.
bool IdSection(const QString &section)
{
    return section == cfg::PCA || section == cfg::Auditors || section == cfg::HCPTypes || section == cfg::Notes;
}

// Observer of a pushed audit: the hosted method names it by the e-mail address, as
// the device itself shows it; the appliance method by the server's [Auditors], which
// the insert looks up itself (ObserverLookup) with this as the fallback. The key to
// look up, empty when there is none.
QString ObserverName(const TParsedSyncPayload &payload, QString *lookupKey)
{
    const int id = payload.Audit->Auditor();
    lookupKey->clear();
    if (payload.SyncMethod == smStandalone && !payload.Email.isEmpty())
        return payload.Email;
    if (id == 0)
        return QStringLiteral("admin");
    *lookupKey = QString::number(id);
    return *lookupKey;
}

// The observer column's value ($4) in the audit's insert and update: the [Auditors]
// name of key $26, else $4.
QString WithObserverLookup(QString sql)
{
    return sql.replace(QStringLiteral("$4,"), QStringLiteral("COALESCE((SELECT value FROM reference_entries WHERE "
                                                             "section = $26 AND key = $27 AND position > 0), $4),"));
}

// With the session name, created time and observer, what tells one audit from another
// (see the schema): the time of its first logged action, or 0 when nothing is logged.
double FirstEntryTime(const TAuditObj &audit)
{
    const TNList &log = audit.Transactions();
    return log.Count() ? log.GetObject(0)->Time() : 0.0;
}

struct TCreatedKeys {
    QString Created; // yyyy-MM-ddTHH:mm:ss.zzz, the device's local time
    QString Day;
    QString Week;
    QString Month;
};

std::optional<TCreatedKeys> CreatedKeys(double created)
{
    const QDateTime time = QtFromDateTime(created);
    if (!time.isValid())
        return std::nullopt;
    const QDate date = time.date();
    int weekYear = 0;
    const int week = date.weekNumber(&weekYear);
    TCreatedKeys keys;
    keys.Day = date.toString(QStringLiteral("yyyy-MM-dd"));
    keys.Created = keys.Day + QLatin1Char('T') + time.time().toString(QStringLiteral("HH:mm:ss.zzz"));
    keys.Week = QStringLiteral("%1-W%2").arg(weekYear, 4, 10, QLatin1Char('0')).arg(week, 2, 10, QLatin1Char('0'));
    keys.Month = date.toString(QStringLiteral("yyyy-MM"));
    return keys;
}

const QStringList AuditColumns = {
    "session",   "created",  "observer_id", "observer", "created_serial", "created_day", "created_week",
    "created_month", "facility_id", "facility", "pca_id", "pca", "device_audit_id", "moment_method",
    "comment",   "pass",     "total",       "percentage", "sync_method", "email", "file_format",
    "received",  "pushed_by", "address", "first_entry"};
// The columns of AuditSelect.
constexpr int AuditColumnCount = 17;

const QStringList ObservationColumns = {
    "audit_id", "page",  "item",   "grp",   "hcp_id",  "hcp",     "letter",    "bef_pat", "bef_asp", "aft_bfl",
    "aft_pat",  "aft_tps", "rub",  "wash",  "missed",  "gloves",  "nails",     "bracelets", "rings", "state",
    "state1",   "state2", "state3", "state4", "state5", "hh_seconds", "note"};

const QStringList FigureColumns = {"audit_id", "hcp_id", "hcp",    "pass",   "total",  "pass1",  "total1", "pass2",
                                   "total2",   "pass3",  "total3", "pass4",  "total4", "pass5",  "total5"};

// Pass and total counts of one HCP type's observations in one audit: [0] the row, [1..5] the moments.
struct THcpFigures {
    QString Name;
    qint64 Pass[6] = {};
    qint64 Total[6] = {};
};

// The rows the payload carried, with the pass/fail the shared core gives them, and
// their sums per HCP type.
void ObservationValues(qint64 auditId, const TParsedSyncPayload &payload, TDbParams *values, TDbParams *figures)
{
    const TAuditObj &audit = *payload.Audit;
    const QStringList &types = payload.HCPTypes.isEmpty() ? audit.ReferenceData().HCPTypes : payload.HCPTypes;
    std::map<int, THcpFigures> perType;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TPassFailState state = audit.GetPassFailState(page, item, iAll);
            if (state == pfIncomplete)
                continue;
            const TAuditRecord &r = audit.GetRecord(page, item);
            const int hcpId = audit.ConvertToHCPTypeDBID(audit.GetHCPType(page, item));
            const bool firstOfType = !perType.count(hcpId);
            THcpFigures &sums = perType[hcpId];
            if (firstOfType) {
                std::optional<QString> hcpName = LookupLine(types, QString::number(hcpId));
                if (!hcpName)
                    hcpName = LookupLine(audit.ReferenceData().HCPTypes, QString::number(hcpId));
                sums.Name = hcpName.value_or(QString());
            }
            TDbValue seconds;
            if (r.TimerStart > 0 && r.TimerEnd >= r.TimerStart)
                seconds = DaysToMSecs(r.TimerEnd - r.TimerStart) / 1000.0;
            auto flag = [](bool b) { return TDbValue(qint64(b ? 1 : 0)); };
            values->insert(values->end(),
                           {auditId, qint64(page), qint64(item), qint64(TAuditObj::ConvertToGroup(page, item)),
                            qint64(hcpId), sums.Name, QString(QChar(INITIALHCPLETTER + audit.MapHCPLetter(page, item))),
                            flag(r.BefPat), flag(r.BefAsp), flag(r.AftBfl), flag(r.AftPat), flag(r.AftTps), flag(r.Rub),
                            flag(r.Wash), flag(audit.GetMissedState(page, item)), flag(r.Gloves), flag(r.Nails),
                            flag(r.Bracelets), flag(r.Rings)});
            for (int m = iAll; m <= iFive; ++m) {
                const TPassFailState s = m == iAll ? state : audit.GetPassFailState(page, item, TIndicator(m));
                values->push_back(qint64(s));
                sums.Total[m] += s != pfIncomplete;
                sums.Pass[m] += s == pfPass;
            }
            values->push_back(seconds);
            values->push_back(r.Notes);
        }
    for (const auto &[hcpId, sums] : perType) {
        figures->insert(figures->end(), {auditId, qint64(hcpId), sums.Name});
        for (int m = iAll; m <= iFive; ++m)
            figures->insert(figures->end(), {sums.Pass[m], sums.Total[m]});
    }
}

// The month tables (see the schema): one stored audit's figures added to them
// (sign 1), or taken out again before a push replaces it (sign -1).
const char *const AuditMonthKey =
    "created_month, created_week, facility, pca_id, pca, observer_id, observer, moment_method";
const char *const HcpMonthKey =
    "created_month, facility, pca_id, pca, observer_id, observer, moment_method, hcp_id, hcp";

// The two upserts for sign 1 ([0], [1]) or -1 ([2], [3]), each text built once.
const QString &MonthsSql(int sign, bool hcp)
{
    static const std::array<QString, 4> texts = [] {
        std::array<QString, 4> built;
        for (const int sign : {1, -1}) {
            const QString n = QString::number(sign);
            QStringList hcpColumns{QStringLiteral("figures"), QStringLiteral("pass"), QStringLiteral("total")};
            for (int m = 1; m <= 5; ++m)
                hcpColumns << QStringLiteral("pass%1").arg(m) << QStringLiteral("total%1").arg(m);
            QStringList hcpValues{n}, hcpSets;
            for (const QString &column : hcpColumns) {
                if (column != QLatin1String("figures"))
                    hcpValues << n + QStringLiteral(" * f.") + column;
                hcpSets << QStringLiteral("%1 = hcp_months.%1 + excluded.%1").arg(column);
            }
            const int at = sign > 0 ? 0 : 2;
            built[at] = QStringLiteral("INSERT INTO audit_months (%1, audits, pass, total) SELECT %1, %2, %2 * pass, "
                                       "%2 * total FROM audits WHERE id = $1 ON CONFLICT (%1) DO UPDATE SET audits = "
                                       "audit_months.audits + excluded.audits, pass = audit_months.pass + "
                                       "excluded.pass, total = audit_months.total + excluded.total")
                            .arg(QLatin1String(AuditMonthKey), n);
            // in HCP type order, so two pushes lock the rows they share in one order
            built[at + 1] = QStringLiteral("INSERT INTO hcp_months (%1, %2) SELECT a.created_month, a.facility, "
                                           "a.pca_id, a.pca, a.observer_id, a.observer, a.moment_method, f.hcp_id, "
                                           "f.hcp, %3 FROM audit_hcp_figures f JOIN audits a ON a.id = f.audit_id "
                                           "WHERE f.audit_id = $1 ORDER BY f.hcp_id ON CONFLICT (%1) DO UPDATE SET %4")
                                .arg(QLatin1String(HcpMonthKey), hcpColumns.join(QLatin1String(", ")),
                                     hcpValues.join(QLatin1String(", ")), hcpSets.join(QLatin1String(", ")));
        }
        return built;
    }();
    return texts[(sign > 0 ? 0 : 2) + (hcp ? 1 : 0)];
}

bool AddToMonths(TDbConnection &c, qint64 auditId, int sign, QString *error)
{
    if (!c.Exec(MonthsSql(sign, false), {auditId}, nullptr, error)
        || !c.Exec(MonthsSql(sign, true), {auditId}, nullptr, error))
        return false;
    if (sign > 0)
        return true;
    // a row whose audits are all gone goes, so a group exists only while an audit is in it
    return c.Exec(QStringLiteral("DELETE FROM audit_months WHERE audits = 0 AND created_month = "
                                 "(SELECT created_month FROM audits WHERE id = $1)"),
                  {auditId}, nullptr, error)
           && c.Exec(QStringLiteral("DELETE FROM hcp_months WHERE figures = 0 AND created_month = "
                                    "(SELECT created_month FROM audits WHERE id = $1)"),
                     {auditId}, nullptr, error);
}

TStoredAudit AuditFromRow(const TDbResult &r, int i)
{
    TStoredAudit a;
    a.Id = r.Int(i, 0);
    a.Session = r.Text(i, 1);
    a.FacilityId = int(r.Int(i, 2));
    a.Facility = r.Text(i, 3);
    a.PcaId = int(r.Int(i, 4));
    a.Pca = r.Text(i, 5);
    a.ObserverId = int(r.Int(i, 6));
    a.Observer = r.Text(i, 7);
    a.Created = QDateTime::fromString(r.Text(i, 8), Qt::ISODateWithMs);
    a.MomentMethod = int(r.Int(i, 9));
    a.Comment = r.Text(i, 10);
    a.Pass = int(r.Int(i, 11));
    a.Total = int(r.Int(i, 12));
    a.Percentage = r.OptionalDouble(i, 13);
    a.Received = FromUtcText(r.Text(i, 14));
    a.PushedBy = r.Text(i, 15);
    a.Email = r.Text(i, 16);
    return a;
}

// An observation row of the ObservationColumns after audit_id, from column first on.
TStoredObservation ObservationFromRow(const TDbResult &r, int i, int first)
{
    TStoredObservation o;
    int c = first;
    o.Page = int(r.Int(i, c++));
    o.Item = int(r.Int(i, c++));
    o.Group = int(r.Int(i, c++));
    o.HcpId = int(r.Int(i, c++));
    o.Hcp = r.Text(i, c++);
    o.Letter = r.Text(i, c++);
    for (bool *flag : {&o.BefPat, &o.BefAsp, &o.AftBfl, &o.AftPat, &o.AftTps, &o.Rub, &o.Wash, &o.Missed,
                       &o.Gloves, &o.Nails, &o.Bracelets, &o.Rings})
        *flag = r.Int(i, c++) != 0;
    o.State = int(r.Int(i, c++));
    for (int &state : o.MomentStates)
        state = int(r.Int(i, c++));
    o.HandHygieneSeconds = r.OptionalDouble(i, c++);
    o.Note = r.Text(i, c++);
    return o;
}

const char *const AuditSelect =
    "SELECT a.id, a.session, a.facility_id, a.facility, a.pca_id, a.pca, a.observer_id, a.observer, a.created, "
    "a.moment_method, a.comment, a.pass, a.total, a.percentage, a.received, a.pushed_by, a.email FROM audits a";

// The WHERE clause of a filter over audits a, its values appended to params.
// hcpColumn: the HCP type's column of a joined table (the compliance over
// observations); null: audits with an observation of that type.
bool FilterClause(const TAuditFilter &filter, const char *hcpColumn, TDbParams *params, QString *where,
                  QString *error)
{
    QStringList terms;
    auto add = [&](const QString &term, TDbValue value) {
        params->push_back(std::move(value));
        terms << QString(term).replace(QLatin1String("$?"), QLatin1Char('$') + QString::number(params->size()));
    };
    auto id = [&](const QString &text, const char *what, qint64 *value) {
        bool ok = false;
        *value = text.trimmed().toLongLong(&ok);
        if (!ok)
            SetError(error, QStringLiteral("%1 \"%2\" is not a number").arg(QLatin1String(what), text));
        return ok;
    };
    if (filter.From.isValid())
        add(QStringLiteral("a.created_day >= $?"), filter.From.toString(Qt::ISODate));
    if (filter.To.isValid())
        add(QStringLiteral("a.created_day <= $?"), filter.To.toString(Qt::ISODate));
    if (!filter.Facility.isEmpty())
        add(QStringLiteral("a.facility = $?"), filter.Facility);
    qint64 value = 0;
    if (!filter.Pca.isEmpty()) {
        if (!id(filter.Pca, "patient care area", &value))
            return false;
        add(QStringLiteral("a.pca_id = $?"), value);
    }
    if (!filter.Observer.isEmpty()) {
        if (!id(filter.Observer, "observer", &value))
            return false;
        add(QStringLiteral("a.observer_id = $?"), value);
    }
    if (!filter.Hcp.isEmpty()) {
        if (!id(filter.Hcp, "HCP type", &value))
            return false;
        add(hcpColumn ? QLatin1String(hcpColumn) + QStringLiteral(" = $?")
                      : QStringLiteral("EXISTS (SELECT 1 FROM audit_hcp_figures f WHERE f.audit_id = a.id AND f.hcp_id = $?)"),
            value);
    }
    if (!filter.Method.isEmpty()) {
        if (!id(filter.Method, "moment method", &value))
            return false;
        add(QStringLiteral("a.moment_method = $?"), value);
    }
    *where = terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QLatin1String(" AND "));
    return true;
}

// A compliance report's days: the whole months inside them, which the month tables
// answer (when they can), and the days a range cuts off at either end, which the
// per-audit rows answer.
struct TMonthSplit {
    bool Months = false;
    QString FirstMonth; // yyyy-MM; empty: open
    QString LastMonth;
    std::vector<std::pair<QDate, QDate>> Edges;
};

TMonthSplit SplitMonths(const TAuditFilter &filter, bool monthTables)
{
    TMonthSplit split;
    if (!monthTables)
        return split;
    const QDate &from = filter.From, &to = filter.To;
    const QDate first = !from.isValid() || from.day() == 1 ? from : QDate(from.year(), from.month(), 1).addMonths(1);
    const QDate last = !to.isValid() || to.day() == to.daysInMonth() ? to : QDate(to.year(), to.month(), 1).addDays(-1);
    if (first.isValid() && last.isValid() && first > last)
        return split; // not one whole month
    split.Months = true;
    if (first.isValid()) {
        split.FirstMonth = first.toString(QStringLiteral("yyyy-MM"));
        if (first != from)
            split.Edges.push_back({from, first.addDays(-1)});
    }
    if (last.isValid()) {
        split.LastMonth = last.toString(QStringLiteral("yyyy-MM"));
        if (last != to)
            split.Edges.push_back({last.addDays(1), to});
    }
    return split;
}

class TSqlStore : public TServerStore {
public:
    explicit TSqlStore(std::unique_ptr<TDatabase> db) : FDb(std::move(db)) {}

    QString Engine() const override
    {
        return FDb->Engine() == TDbEngine::SQLite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
    }

    // ---- audits ----

    bool StoreAudit(const TParsedSyncPayload &payload, const QString &payloadText, const TPushContext &context,
                    TStoreOutcome *outcome, QString *error) override
    {
        if (!payload.Loaded || !payload.Audit) {
            SetError(error, QStringLiteral("the payload was not read"));
            return false;
        }
        const TAuditObj &audit = *payload.Audit;
        const std::optional<TCreatedKeys> keys = CreatedKeys(audit.Date() + audit.Time());
        if (!keys) {
            SetError(error, QStringLiteral("the audit's created time is out of range"));
            return false;
        }
        const QString received = UtcText(context.Received.isValid() ? context.Received : QDateTime::currentDateTimeUtc());
        const bool lockDevicesInOrder = FDb->Engine() == TDbEngine::PostgreSQL;
        return FDb->Transaction(
            true,
            [&](TDbConnection &c, QString *e) {
                QString lookupKey;
                const QString observer = ObserverName(payload, &lookupKey);
                TDbValue percentage;
                if (payload.Total > 0)
                    percentage = payload.Compliance;
                const TDbParams values = {
                    audit.SessionName(), keys->Created, qint64(audit.Auditor()), observer, audit.Date() + audit.Time(),
                    keys->Day, keys->Week, keys->Month, qint64(std::max(0, audit.Facility())), audit.FacilityName(),
                    qint64(audit.PatientCareArea()), audit.PatientCareName(), qint64(audit.ID()),
                    qint64(audit.MomentMethod()), audit.Comment(), qint64(payload.Pass), qint64(payload.Total),
                    percentage, qint64(payload.SyncMethod), payload.Email, qint64(payload.FileFormat), received,
                    context.User, context.Address, FirstEntryTime(audit), cfg::Auditors, lookupKey};
                // Insert, or find that another push (perhaps at this very moment, in
                // another process) stored it first and replace its figures.
                TDbResult r;
                if (!c.Exec(WithObserverLookup(MultiRowInsert(QStringLiteral("audits"), AuditColumns, 1))
                                + QStringLiteral(" ON CONFLICT (session, created, observer_id, first_entry) DO NOTHING RETURNING id"),
                            values, &r, e))
                    return false;
                TStoreOutcome result = TStoreOutcome::Stored;
                if (r.Rows() == 0) {
                    result = TStoreOutcome::Replaced;
                    // the month tables lose what the stored version gave them
                    TDbResult old;
                    if (!c.Exec(QStringLiteral("SELECT id FROM audits WHERE session = $1 AND created = $2 AND "
                                               "observer_id = $3 AND first_entry = $4"),
                                {values[0], values[1], values[2], values[24]}, &old, e)
                        || (old.Rows() == 1 && !AddToMonths(c, old.Int(0, 0), -1, e)))
                        return false;
                    QStringList sets;
                    for (int i = 3; i < AuditColumns.size() - 1; ++i)
                        sets << QStringLiteral("%1 = $%2").arg(AuditColumns[i]).arg(i + 1);
                    if (!c.Exec(WithObserverLookup(QStringLiteral("UPDATE audits SET %1 WHERE session = $1 AND "
                                                                  "created = $2 AND observer_id = $3 AND "
                                                                  "first_entry = $25 RETURNING id")
                                                       .arg(sets.join(QLatin1String(", ")))),
                                values, &r, e))
                        return false;
                    if (r.Rows() != 1) {
                        SetError(e, QStringLiteral("the audit vanished while it was replaced"));
                        return false;
                    }
                }
                const qint64 id = r.Int(0, 0);
                if (result == TStoreOutcome::Replaced)
                    for (const char *table : {"observations", "audit_hcp_figures", "scratchpads", "audit_transactions"})
                        if (!c.Exec(QStringLiteral("DELETE FROM %1 WHERE audit_id = $1").arg(QLatin1String(table)),
                                    {id}, nullptr, e))
                            return false;
                if (!c.Exec(QStringLiteral("INSERT INTO audit_payloads (audit_id, received, pushed_by, address, payload) "
                                           "VALUES ($1, $2, $3, $4, $5)"),
                            {id, received, context.User, context.Address, payloadText}, nullptr, e))
                    return false;
                TDbParams rows, figures;
                ObservationValues(id, payload, &rows, &figures);
                if (!InsertRows(c, QStringLiteral("observations"), ObservationColumns, rows, e)
                    || !InsertRows(c, QStringLiteral("audit_hcp_figures"), FigureColumns, figures, e))
                    return false;
                if (!AddToMonths(c, id, 1, e))
                    return false;
                rows.clear();
                for (int page = 1; page <= MAXPAGES; ++page)
                    for (int item = 1; item <= OBSERVATIONSPERPAGE; item += 4) {
                        const QString text = audit.GetScratchpadNote(page, item);
                        if (!text.isEmpty())
                            rows.insert(rows.end(), {id, qint64(TAuditObj::ConvertToGroup(page, item)), text});
                    }
                if (!InsertRows(c, QStringLiteral("scratchpads"), {"audit_id", "grp", "text"}, rows, e))
                    return false;
                rows.clear();
                const TNList &log = audit.Transactions();
                for (int i = 0; i < log.Count(); ++i) {
                    const TAuditTransactionObj *t = log.GetObject(i);
                    rows.insert(rows.end(), {id, qint64(i), qint64(t->Page()), qint64(t->Item()), qint64(t->Action()),
                                             t->Setting(), t->Time()});
                }
                if (!InsertRows(c, QStringLiteral("audit_transactions"),
                                {"audit_id", "seq", "page", "item", "action", "setting", "time"}, rows, e))
                    return false;
                // Tablets behind one address (a ward's NAT) share these rows. Taken in the
                // order of each update's scan, or with a tablet added between lock and
                // update, two pushes deadlocked: PostgreSQL locks them in MAC order and
                // stamps just those (SQLite has one writer at a time).
                if (!context.Address.isEmpty()) {
                    TDbResult macs;
                    if (!c.Exec(QStringLiteral("SELECT mac FROM devices WHERE address = $1 ORDER BY mac")
                                    + (lockDevicesInOrder ? QStringLiteral(" FOR UPDATE") : QString()),
                                {context.Address}, &macs, e))
                        return false;
                    TDbParams stamp{received};
                    QStringList marks;
                    for (int i = 0; i < macs.Rows(); ++i) {
                        stamp.push_back(macs.Text(i, 0));
                        marks << QStringLiteral("$%1").arg(i + 2);
                    }
                    if (!marks.isEmpty()
                        && !c.Exec(QStringLiteral("UPDATE devices SET last_push = $1 WHERE mac IN (%1)")
                                       .arg(marks.join(QLatin1String(", "))),
                                   stamp, nullptr, e))
                        return false;
                }
                if (outcome)
                    *outcome = result;
                return true;
            },
            error);
    }

    std::optional<std::vector<TStoredAudit>> ListAudits(const TAuditFilter &filter, qint64 offset, qint64 limit,
                                                        QString *error) override
    {
        TDbParams params;
        QString where;
        if (!FilterClause(filter, nullptr, &params, &where, error))
            return std::nullopt;
        params.push_back(std::max<qint64>(0, limit));
        params.push_back(std::max<qint64>(0, offset));
        const QString sql = QLatin1String(AuditSelect) + where
                            + QStringLiteral(" ORDER BY a.created DESC, a.id DESC LIMIT $%1 OFFSET $%2")
                                  .arg(params.size() - 1)
                                  .arg(params.size());
        TDbResult r;
        if (!Query(sql, params, &r, error))
            return std::nullopt;
        std::vector<TStoredAudit> audits;
        audits.reserve(r.Rows());
        for (int i = 0; i < r.Rows(); ++i)
            audits.push_back(AuditFromRow(r, i));
        return audits;
    }

    std::optional<qint64> CountAudits(const TAuditFilter &filter, QString *error) override
    {
        TDbParams params;
        QString where;
        if (!FilterClause(filter, nullptr, &params, &where, error))
            return std::nullopt;
        TDbResult r;
        if (!Query(QStringLiteral("SELECT COUNT(*) FROM audits a") + where, params, &r, error))
            return std::nullopt;
        return r.Int(0, 0);
    }

    std::optional<QStringList> AuditPayloads(qint64 auditId, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT payload FROM audit_payloads WHERE audit_id = $1 ORDER BY id"), {auditId},
                   &r, error))
            return std::nullopt;
        QStringList texts;
        for (int i = 0; i < r.Rows(); ++i)
            texts << r.Text(i, 0);
        return texts;
    }

    std::optional<std::vector<TStoredObservation>> AuditObservations(qint64 auditId, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT ") + ObservationColumns.mid(1).join(QLatin1String(", "))
                       + QStringLiteral(" FROM observations WHERE audit_id = $1 ORDER BY page, item"),
                   {auditId}, &r, error))
            return std::nullopt;
        std::vector<TStoredObservation> rows;
        rows.reserve(r.Rows());
        for (int i = 0; i < r.Rows(); ++i)
            rows.push_back(ObservationFromRow(r, i, 0));
        return rows;
    }

    std::optional<std::vector<TComplianceRow>> Compliance(TGroup group, const TAuditFilter &filter,
                                                          QString *error) override
    {
        // The audits' own figures, unless the question is about observations: by HCP
        // type, by moment, or narrowed to one HCP type.
        const bool observations = group == TGroup::Hcp || group == TGroup::Moment || !filter.Hcp.isEmpty();
        // hcp_months keeps no weeks
        const TMonthSplit split = SplitMonths(filter, !(observations && group == TGroup::Week));
        TAuditFilter rest = filter;
        rest.From = rest.To = QDate();
        TDbParams params;
        auto param = [&](TDbValue value) {
            params.push_back(std::move(value));
            return QLatin1Char('$') + QString::number(params.size());
        };
        auto andTerm = [](const QString &where, const QString &term) {
            return where + (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) + term;
        };
        // The per-audit rows and the month tables under one alias a; fig is the
        // alias of the per-HCP-type figures.
        QStringList parts;
        for (const bool months : {false, true}) {
            if (months ? !split.Months : split.Months && split.Edges.empty())
                continue;
            const QString fig = observations && !months ? QStringLiteral("f.") : QStringLiteral("a.");
            const QByteArray hcpColumn = (fig + QStringLiteral("hcp_id")).toLatin1();
            QString where;
            if (!FilterClause(rest, observations ? hcpColumn.constData() : nullptr, &params, &where, error))
                return std::nullopt;
            QStringList days;
            if (months) {
                if (!split.FirstMonth.isEmpty())
                    where = andTerm(where, QStringLiteral("a.created_month >= ") + param(split.FirstMonth));
                if (!split.LastMonth.isEmpty())
                    where = andTerm(where, QStringLiteral("a.created_month <= ") + param(split.LastMonth));
            } else if (split.Months) {
                for (const auto &[first, last] : split.Edges)
                    days << QStringLiteral("(a.created_day >= %1 AND a.created_day <= %2)")
                                .arg(param(first.toString(Qt::ISODate)), param(last.toString(Qt::ISODate)));
                where = andTerm(where, QLatin1Char('(') + days.join(QLatin1String(" OR ")) + QLatin1Char(')'));
            } else {
                if (filter.From.isValid())
                    where = andTerm(where, QStringLiteral("a.created_day >= ") + param(filter.From.toString(Qt::ISODate)));
                if (filter.To.isValid())
                    where = andTerm(where, QStringLiteral("a.created_day <= ") + param(filter.To.toString(Qt::ISODate)));
            }
            const QString from = !months ? (observations ? QStringLiteral(" FROM audit_hcp_figures f JOIN audits a ON "
                                                                          "a.id = f.audit_id")
                                                         : QStringLiteral(" FROM audits a"))
                                         : (observations ? QStringLiteral(" FROM hcp_months a")
                                                         : QStringLiteral(" FROM audit_months a"));
            QString columns;
            if (group == TGroup::Moment) {
                QStringList sums;
                for (int m = 1; m <= 5; ++m)
                    sums << QStringLiteral("%1pass%2 AS p%2, %1total%2 AS t%2").arg(fig).arg(m);
                columns = sums.join(QLatin1String(", "));
            } else {
                // key, label parts
                QString key;
                switch (group) {
                case TGroup::Facility: key = QStringLiteral("a.facility AS k, a.facility AS l1, '' AS l2"); break;
                case TGroup::Pca: key = QStringLiteral("a.pca_id AS k, a.facility AS l1, a.pca AS l2"); break;
                case TGroup::Hcp: key = QStringLiteral("%1hcp_id AS k, %1hcp AS l1, '' AS l2").arg(fig); break;
                case TGroup::Observer: key = QStringLiteral("a.observer_id AS k, a.observer AS l1, '' AS l2"); break;
                case TGroup::Week: key = QStringLiteral("a.created_week AS k, a.created_week AS l1, '' AS l2"); break;
                case TGroup::Month: key = QStringLiteral("a.created_month AS k, a.created_month AS l1, '' AS l2"); break;
                case TGroup::Moment: break;
                }
                columns = key + QStringLiteral(", %1pass AS p, %1total AS t").arg(observations ? fig : QStringLiteral("a."));
            }
            parts << QStringLiteral("SELECT ") + columns + from + where;
        }
        const QString source = QStringLiteral(" FROM (") + parts.join(QLatin1String(" UNION ALL ")) + QStringLiteral(") s");
        std::vector<TComplianceRow> rows;
        TDbResult r;
        if (group == TGroup::Moment) {
            QStringList columns;
            for (int m = 1; m <= 5; ++m)
                columns << QStringLiteral("SUM(p%1), SUM(t%1)").arg(m);
            if (!Query(QStringLiteral("SELECT ") + columns.join(QLatin1String(", ")) + source, params, &r, error))
                return std::nullopt;
            const std::optional<TReferenceData> reference = Reference(error);
            if (!reference)
                return std::nullopt;
            for (int m = 1; m <= 5; ++m) {
                TComplianceRow row;
                row.Key = QString::number(m);
                row.Label = m <= reference->Moments.size() ? LineValue(reference->Moments[m - 1])
                                                           : QString::fromLatin1(DefaultMomentNames[m - 1]);
                row.Pass = r.Int(0, 2 * (m - 1));
                row.Total = r.Int(0, 2 * (m - 1) + 1);
                if (row.Total > 0)
                    rows.push_back(row);
            }
            return rows;
        }
        if (!Query(QStringLiteral("SELECT k, MAX(l1), MAX(l2), SUM(p), SUM(t)") + source
                       + QStringLiteral(" GROUP BY k ORDER BY k"),
                   params, &r, error))
            return std::nullopt;
        for (int i = 0; i < r.Rows(); ++i) {
            TComplianceRow row;
            row.Key = r.Text(i, 0);
            row.Label = group == TGroup::Pca ? r.Text(i, 1) + QStringLiteral(" - ") + r.Text(i, 2) : r.Text(i, 1);
            row.Pass = r.Int(i, 3);
            row.Total = r.Int(i, 4);
            rows.push_back(row);
        }
        return rows;
    }

    // ---- audit read-back ----

    std::optional<TStoredAudit> FindAudit(qint64 auditId, QString *error) override
    {
        SetError(error, QString());
        TDbResult r;
        if (!Query(QLatin1String(AuditSelect) + QStringLiteral(" WHERE a.id = $1"), {auditId}, &r, error)
            || r.Rows() == 0)
            return std::nullopt;
        return AuditFromRow(r, 0);
    }

    std::optional<std::vector<TStoredScratchpad>> AuditScratchpads(qint64 auditId, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT grp, text FROM scratchpads WHERE audit_id = $1 ORDER BY grp"), {auditId}, &r,
                   error))
            return std::nullopt;
        std::vector<TStoredScratchpad> pads;
        for (int i = 0; i < r.Rows(); ++i) {
            // the group's first cell: groups of four run across the pages
            const int first = (int(r.Int(i, 0)) - 1) * 4;
            pads.push_back({first / OBSERVATIONSPERPAGE + 1, first % OBSERVATIONSPERPAGE + 1, r.Text(i, 1)});
        }
        return pads;
    }

    std::optional<std::vector<TStoredTransaction>> AuditTransactions(qint64 auditId, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT time, page, item, action, setting FROM audit_transactions WHERE audit_id = $1 "
                                  "ORDER BY seq"),
                   {auditId}, &r, error))
            return std::nullopt;
        std::vector<TStoredTransaction> log;
        for (int i = 0; i < r.Rows(); ++i)
            log.push_back({r.Double(i, 0), int(r.Int(i, 1)), int(r.Int(i, 2)), int(r.Int(i, 3)), r.Text(i, 4)});
        return log;
    }

    std::optional<std::vector<TAuditObservation>> FilteredObservations(const TAuditFilter &filter,
                                                                       QString *error) override
    {
        TDbParams params;
        QString where;
        if (!FilterClause(filter, "o.hcp_id", &params, &where, error))
            return std::nullopt;
        QString columns;
        for (const QString &column : ObservationColumns.mid(1))
            columns += QStringLiteral(", o.") + column;
        QString select = QLatin1String(AuditSelect);
        select.replace(QStringLiteral(" FROM audits a"), columns + QStringLiteral(" FROM audits a JOIN observations o ON "
                                                                                  "o.audit_id = a.id"));
        TDbResult r;
        if (!Query(select + where + QStringLiteral(" ORDER BY a.created DESC, a.id DESC, o.page, o.item"), params, &r,
                   error))
            return std::nullopt;
        std::vector<TAuditObservation> rows;
        rows.reserve(r.Rows());
        for (int i = 0; i < r.Rows(); ++i)
            rows.push_back({AuditFromRow(r, i), ObservationFromRow(r, i, AuditColumnCount)});
        return rows;
    }

    std::optional<TAuditValues> AuditValues(QString *error) override
    {
        TAuditValues values;
        const bool ok = Read(
            [&](TDbConnection &c, QString *e) {
                values = {};
                TDbResult r;
                if (!c.Exec(QStringLiteral("SELECT DISTINCT facility FROM audits ORDER BY facility"), {}, &r, e))
                    return false;
                for (int i = 0; i < r.Rows(); ++i)
                    values.Facilities << r.Text(i, 0);
                if (!c.Exec(QStringLiteral("SELECT pca_id, MAX(facility), MAX(pca) FROM audits GROUP BY pca_id ORDER BY "
                                           "pca_id"),
                            {}, &r, e))
                    return false;
                for (int i = 0; i < r.Rows(); ++i)
                    values.Pcas.push_back({int(r.Int(i, 0)), r.Text(i, 1), r.Text(i, 2)});
                if (!c.Exec(QStringLiteral("SELECT hcp_id, MAX(hcp) FROM audit_hcp_figures GROUP BY hcp_id ORDER BY hcp_id"),
                            {}, &r, e))
                    return false;
                for (int i = 0; i < r.Rows(); ++i)
                    values.HcpTypes.emplace_back(int(r.Int(i, 0)), r.Text(i, 1));
                if (!c.Exec(QStringLiteral("SELECT observer_id, MAX(observer) FROM audits GROUP BY observer_id ORDER BY "
                                           "observer_id"),
                            {}, &r, e))
                    return false;
                for (int i = 0; i < r.Rows(); ++i)
                    values.Observers.emplace_back(int(r.Int(i, 0)), r.Text(i, 1));
                if (!c.Exec(QStringLiteral("SELECT DISTINCT moment_method FROM audits ORDER BY moment_method"), {}, &r, e))
                    return false;
                for (int i = 0; i < r.Rows(); ++i)
                    values.Methods.push_back(int(r.Int(i, 0)));
                return true;
            },
            error);
        if (!ok)
            return std::nullopt;
        return values;
    }

    // ---- reference entries ----

    TEditOutcome SetReferenceEntry(const QString &section, const QString &key, const QString &value,
                                   const QString &actor, QString *error) override
    {
        const QString name = CheckedSection(section, error);
        if (name.isEmpty() || !CheckedEntry(name, key, value, error))
            return TEditOutcome::Invalid;
        TEditOutcome outcome = TEditOutcome::Done;
        const bool ok = Change(
            [&](TDbConnection &c, QString *e) {
                outcome = TEditOutcome::Done;
                std::vector<TReferenceRow> rows;
                if (!SectionRows(c, name, &rows, e))
                    return false;
                const auto same = std::find_if(rows.begin(), rows.end(), [&](const TReferenceRow &row) {
                    return row.Position > 0 && row.Key.compare(key, Qt::CaseInsensitive) == 0;
                });
                if (same != rows.end()) {
                    if (!c.Exec(QStringLiteral("UPDATE reference_entries SET value = $1 WHERE section_rank = $2 AND "
                                               "position = $3"),
                                {value, qint64(same->Rank), qint64(same->Position)}, nullptr, e))
                        return false;
                } else {
                    if (IdSection(name)) {
                        TDbResult r;
                        if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM reference_used_ids WHERE section = $1 AND key = $2"),
                                    {name, key}, &r, e))
                            return false;
                        if (r.Int(0, 0) > 0) {
                            outcome = TEditOutcome::Conflict;
                            SetError(e, QStringLiteral("the id %1 of [%2] was used before; ids are never reused")
                                            .arg(key, name));
                            return false;
                        }
                    }
                    if (!AppendEntry(c, name, rows, key, value, e))
                        return false;
                }
                return BumpRevision(c, e)
                       && AddAdminLog(c, actor, QStringLiteral("reference set"),
                                      QStringLiteral("[%1] %2=%3").arg(name, key, value), e);
            },
            error);
        return ok ? TEditOutcome::Done : (outcome == TEditOutcome::Done ? TEditOutcome::Failed : outcome);
    }

    std::optional<QString> AddReferenceEntry(const QString &section, const QString &value, const QString &actor,
                                             QString *error, TEditOutcome *outcome) override
    {
        TEditOutcome ignored;
        TEditOutcome &result = outcome ? *outcome : ignored;
        result = TEditOutcome::Invalid;
        const QString name = CheckedSection(section, error);
        if (name.isEmpty())
            return std::nullopt;
        if (!IdSection(name)) {
            SetError(error, QStringLiteral("[%1] has no ids to number; set an entry by its key").arg(name));
            return std::nullopt;
        }
        if (!CheckedEntry(name, QStringLiteral("1"), value, error))
            return std::nullopt;
        result = TEditOutcome::Failed;
        QString key;
        const bool ok = Change(
            [&](TDbConnection &c, QString *e) {
                std::vector<TReferenceRow> rows;
                TDbResult r;
                if (!SectionRows(c, name, &rows, e)
                    || !c.Exec(QStringLiteral("SELECT key FROM reference_used_ids WHERE section = $1"), {name}, &r, e))
                    return false;
                qint64 highest = 0;
                for (int i = 0; i < r.Rows(); ++i)
                    highest = std::max(highest, r.Text(i, 0).toLongLong());
                for (const TReferenceRow &row : rows)
                    highest = std::max(highest, row.Key.toLongLong());
                key = QString::number(highest + 1);
                return AppendEntry(c, name, rows, key, value, e) && BumpRevision(c, e)
                       && AddAdminLog(c, actor, QStringLiteral("reference add"),
                                      QStringLiteral("[%1] %2=%3").arg(name, key, value), e);
            },
            error);
        if (!ok)
            return std::nullopt;
        result = TEditOutcome::Done;
        return key;
    }

    TEditOutcome RemoveReferenceEntry(const QString &section, const QString &key, const QString &actor,
                                      QString *error) override
    {
        const QString name = CheckedSection(section, error);
        if (name.isEmpty())
            return TEditOutcome::Invalid;
        bool found = true;
        const bool ok = Change(
            [&](TDbConnection &c, QString *e) {
                found = true;
                std::vector<TReferenceRow> rows;
                if (!SectionRows(c, name, &rows, e))
                    return false;
                const auto same = std::find_if(rows.begin(), rows.end(), [&](const TReferenceRow &row) {
                    return row.Position > 0 && row.Key.compare(key, Qt::CaseInsensitive) == 0;
                });
                if (same == rows.end()) {
                    found = false;
                    SetError(e, QStringLiteral("[%1] has no entry %2").arg(name, key));
                    return false;
                }
                return c.Exec(QStringLiteral("DELETE FROM reference_entries WHERE section_rank = $1 AND position = $2"),
                              {qint64(same->Rank), qint64(same->Position)}, nullptr, e)
                       && BumpRevision(c, e)
                       && AddAdminLog(c, actor, QStringLiteral("reference remove"),
                                      QStringLiteral("[%1] %2").arg(name, same->Key), e);
            },
            error);
        return ok ? TEditOutcome::Done : (found ? TEditOutcome::Failed : TEditOutcome::NotFound);
    }

    // ---- users ----

    bool AddUser(const TUser &user, const QString &actor, QString *error) override
    {
        if (user.Name.isEmpty()) {
            SetError(error, QStringLiteral("a user needs a name"));
            return false;
        }
        const QString created = UtcText(user.Created.isValid() ? user.Created : QDateTime::currentDateTimeUtc());
        return Change(
            [&](TDbConnection &c, QString *e) {
                TDbResult r;
                if (!c.Exec(QStringLiteral("INSERT INTO users (name, role, password_hash, disabled, created) VALUES "
                                           "($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING name"),
                            {user.Name, RoleName(user.Role), user.PasswordHash, qint64(user.Disabled), created}, &r, e))
                    return false;
                if (r.Rows() == 0) {
                    SetError(e, QStringLiteral("user \"%1\" exists already").arg(user.Name));
                    return false;
                }
                return AddAdminLog(c, actor, QStringLiteral("user add"),
                                   QStringLiteral("%1 (%2)").arg(user.Name, RoleName(user.Role)), e);
            },
            error);
    }

    bool RemoveUser(const QString &name, const QString &actor, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return UserStatement(c, QStringLiteral("DELETE FROM users WHERE name = $1 RETURNING name"), {name},
                                     actor, QStringLiteral("user remove"), name, e);
            },
            error);
    }

    bool UpdateUser(const QString &name, const TUserChange &change, const QString &actor, QString *error) override
    {
        // each field its own statement and log line, as the admin log reads them
        std::vector<std::tuple<QString, TDbValue, QString, QString>> steps; // column, value, action, detail
        if (change.PasswordHash)
            steps.emplace_back(QStringLiteral("password_hash"), *change.PasswordHash, QStringLiteral("user password"), name);
        if (change.Role)
            steps.emplace_back(QStringLiteral("role"), RoleName(*change.Role), QStringLiteral("user role"),
                               QStringLiteral("%1: %2").arg(name, RoleName(*change.Role)));
        if (change.Disabled)
            steps.emplace_back(QStringLiteral("disabled"), qint64(*change.Disabled),
                               *change.Disabled ? QStringLiteral("user disable") : QStringLiteral("user enable"), name);
        return Change(
            [&](TDbConnection &c, QString *e) {
                for (const auto &[column, value, action, detail] : steps)
                    if (!UserStatement(c, QStringLiteral("UPDATE users SET %1 = $2 WHERE name = $1 RETURNING name").arg(column),
                                       {name, value}, actor, action, detail, e))
                        return false;
                return true;
            },
            error);
    }

    std::optional<TUser> FindUser(const QString &name, QString *error) override
    {
        SetError(error, QString());
        std::optional<std::vector<TUser>> users = Users(QStringLiteral(" WHERE name = $1"), {name}, error);
        if (!users || users->empty())
            return std::nullopt;
        return users->front();
    }

    std::optional<std::vector<TUser>> ListUsers(QString *error) override { return Users(QString(), {}, error); }

    // ---- reference data ----

    bool ImportReference(const QString &iniText, const QString &actor, QString *error) override
    {
        std::vector<TReferenceRow> rows;
        if (!ParseReference(iniText, &rows, error))
            return false;
        return Change(
            [&](TDbConnection &c, QString *e) {
                if (!c.Exec(QStringLiteral("DELETE FROM reference_entries"), {}, nullptr, e))
                    return false;
                TDbParams values;
                for (const TReferenceRow &row : rows)
                    values.insert(values.end(), {qint64(row.Rank), qint64(row.Position), row.Section, row.Key, row.Value});
                if (!InsertRows(c, QStringLiteral("reference_entries"), {"section_rank", "position", "section", "key", "value"},
                                values, e))
                    return false;
                for (const TReferenceRow &row : rows)
                    if (row.Position > 0 && IdSection(row.Section)
                        && !c.Exec(QStringLiteral("INSERT INTO reference_used_ids (section, key) VALUES ($1, $2) "
                                                  "ON CONFLICT (section, key) DO NOTHING"),
                                   {row.Section, row.Key}, nullptr, e))
                        return false;
                if (!BumpRevision(c, e))
                    return false;
                int sections = 0;
                for (const TReferenceRow &row : rows)
                    sections += row.Position == 0;
                return AddAdminLog(c, actor, QStringLiteral("reference import"),
                                   QStringLiteral("%1 sections, %2 entries").arg(sections).arg(rows.size() - sections), e);
            },
            error);
    }

    std::optional<QString> ReferenceIni(QString *error) override
    {
        std::vector<TReferenceRow> rows;
        if (!Read([&](TDbConnection &c, QString *e) { return LoadReference(c, &rows, e); }, error))
            return std::nullopt;
        return ReferenceText(rows);
    }

    std::optional<TReferenceData> Reference(QString *error) override
    {
        std::vector<TReferenceRow> rows;
        if (!Read([&](TDbConnection &c, QString *e) { return LoadReference(c, &rows, e); }, error))
            return std::nullopt;
        TIniFile ini;
        for (const TReferenceRow &row : rows)
            if (row.Position > 0)
                ini.WriteString(row.Section, row.Key, row.Value);
        return TReferenceData::FromConfig(ini);
    }

    std::optional<QString> ConfigHash(QString *error) override
    {
        std::vector<TReferenceRow> rows;
        qint64 revision = 0;
        if (!Read([&](TDbConnection &c, QString *e) { return LoadRevision(c, &revision, e) && LoadReference(c, &rows, e); },
                  error))
            return std::nullopt;
        const QByteArray text = QByteArray::number(revision) + '\n' + ReferenceText(rows).toUtf8();
        return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
    }

    // ---- devices ----

    bool RecordStateReport(const TStateReport &report, QString *error) override
    {
        const QString time = UtcText(report.Time.isValid() ? report.Time : QDateTime::currentDateTimeUtc());
        return Change(
            [&](TDbConnection &c, QString *e) {
                const TDbParams values = {report.Mac,           report.ComputerName,       report.Ip,
                                          report.Version,       qint64(report.PendingAudits), qint64(report.LastAuditorId),
                                          qint64(report.LastPcaId), report.Address,        time};
                return c.Exec(QStringLiteral("INSERT INTO devices (mac, computer_name, ip, version, pending_audits, "
                                             "last_auditor_id, last_pca_id, address, last_report) VALUES ($1, $2, $3, "
                                             "$4, $5, $6, $7, $8, $9) ON CONFLICT (mac) DO UPDATE SET computer_name = "
                                             "excluded.computer_name, ip = excluded.ip, version = excluded.version, "
                                             "pending_audits = excluded.pending_audits, last_auditor_id = "
                                             "excluded.last_auditor_id, last_pca_id = excluded.last_pca_id, address = "
                                             "excluded.address, last_report = excluded.last_report"),
                              values, nullptr, e)
                       && c.Exec(QStringLiteral("INSERT INTO state_reports (mac, computer_name, ip, version, "
                                                "pending_audits, last_auditor_id, last_pca_id, address, time) VALUES "
                                                "($1, $2, $3, $4, $5, $6, $7, $8, $9)"),
                                 values, nullptr, e);
            },
            error);
    }

    bool RecordPull(const QString &mac, const QString &ip, const QString &version, const QString &address,
                    const QDateTime &time, QString *error) override
    {
        const QString when = UtcText(time.isValid() ? time : QDateTime::currentDateTimeUtc());
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("INSERT INTO devices (mac, ip, version, address, last_pull) VALUES ($1, "
                                             "$2, $3, $4, $5) ON CONFLICT (mac) DO UPDATE SET ip = excluded.ip, "
                                             "version = excluded.version, address = excluded.address, last_pull = "
                                             "excluded.last_pull"),
                              {mac, ip, version, address, when}, nullptr, e);
            },
            error);
    }

    bool SetDeviceBlocked(const QString &mac, bool blocked, const QString &actor, QString *error) override
    {
        if (mac.isEmpty()) {
            SetError(error, QStringLiteral("a device is named by its MAC address"));
            return false;
        }
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("INSERT INTO devices (mac, blocked) VALUES ($1, $2) ON CONFLICT (mac) "
                                             "DO UPDATE SET blocked = excluded.blocked"),
                              {mac, qint64(blocked)}, nullptr, e)
                       && AddAdminLog(c, actor, blocked ? QStringLiteral("device block") : QStringLiteral("device unblock"),
                                      mac, e);
            },
            error);
    }

    std::optional<bool> IsDeviceBlocked(const QString &mac, const QString &address, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT COUNT(*) FROM devices WHERE blocked = 1 AND ((mac = $1 AND mac <> '') OR "
                                  "(address = $2 AND address <> ''))"),
                   {mac, address}, &r, error))
            return std::nullopt;
        return r.Int(0, 0) > 0;
    }

    std::optional<TDeviceGate> DeviceGate(const QString &mac, const QString &address, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT (SELECT value FROM settings WHERE name = 'maintenance'), (SELECT value FROM "
                                  "settings WHERE name = 'reference_revision'), (SELECT COUNT(*) FROM devices WHERE "
                                  "blocked = 1 AND ((mac = $1 AND mac <> '') OR (address = $2 AND address <> '')))"),
                   {mac, address}, &r, error))
            return std::nullopt;
        TDeviceGate gate;
        gate.Maintenance = r.Text(0, 0) == QLatin1String("1");
        gate.ReferenceRevision = r.Text(0, 1).toLongLong();
        gate.Blocked = r.Int(0, 2) > 0;
        return gate;
    }

    std::optional<std::vector<TDevice>> ListDevices(QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT mac, computer_name, ip, version, pending_audits, last_auditor_id, "
                                  "last_pca_id, address, last_report, last_pull, last_push, blocked FROM devices "
                                  "ORDER BY mac"),
                   {}, &r, error))
            return std::nullopt;
        std::vector<TDevice> devices;
        for (int i = 0; i < r.Rows(); ++i) {
            TDevice d;
            d.Mac = r.Text(i, 0);
            d.ComputerName = r.Text(i, 1);
            d.Ip = r.Text(i, 2);
            d.Version = r.Text(i, 3);
            d.PendingAudits = int(r.Int(i, 4));
            d.LastAuditorId = int(r.Int(i, 5));
            d.LastPcaId = int(r.Int(i, 6));
            d.Address = r.Text(i, 7);
            d.LastReport = FromUtcText(r.Text(i, 8));
            d.LastPull = FromUtcText(r.Text(i, 9));
            d.LastPush = FromUtcText(r.Text(i, 10));
            d.Blocked = r.Int(i, 11) != 0;
            devices.push_back(d);
        }
        return devices;
    }

    // ---- settings and the admin log ----

    bool SetMaintenance(bool on, const QString &actor, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ('maintenance', $1) ON "
                                             "CONFLICT (name) DO UPDATE SET value = excluded.value"),
                              {on ? QStringLiteral("1") : QStringLiteral("0")}, nullptr, e)
                       && AddAdminLog(c, actor, on ? QStringLiteral("maintenance on") : QStringLiteral("maintenance off"),
                                      QString(), e);
            },
            error);
    }

    std::optional<bool> Maintenance(QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT value FROM settings WHERE name = 'maintenance'"), {}, &r, error))
            return std::nullopt;
        return r.Rows() > 0 && r.Text(0, 0) == QLatin1String("1");
    }

    std::optional<std::vector<TAdminLogEntry>> AdminLog(qint64 offset, qint64 limit, QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT id, time, actor, action, detail FROM admin_log ORDER BY id DESC LIMIT $1 "
                                  "OFFSET $2"),
                   {std::max<qint64>(0, limit), std::max<qint64>(0, offset)}, &r, error))
            return std::nullopt;
        std::vector<TAdminLogEntry> entries;
        for (int i = 0; i < r.Rows(); ++i)
            entries.push_back({r.Int(i, 0), FromUtcText(r.Text(i, 1)), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4)});
        return entries;
    }

    std::optional<qint64> CountAdminLog(QString *error) override
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT COUNT(*) FROM admin_log"), {}, &r, error))
            return std::nullopt;
        return r.Int(0, 0);
    }

    // ---- web sessions ----

    bool AddSession(const TWebSession &session, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("INSERT INTO web_sessions (id_hash, user_name, csrf, created, last_seen) "
                                             "VALUES ($1, $2, $3, $4, $5)"),
                              {QString::fromLatin1(session.IdHash.toHex()), session.User.Name, session.Csrf,
                               UtcText(session.Created), UtcText(session.LastSeen)},
                              nullptr, e);
            },
            error);
    }

    std::optional<TWebSession> FindSession(const QByteArray &idHash, QString *error) override
    {
        SetError(error, QString());
        TDbResult r;
        if (!Query(QStringLiteral("SELECT s.csrf, s.created, s.last_seen, u.name, u.role, u.password_hash, u.disabled, "
                                  "u.created FROM web_sessions s JOIN users u ON u.name = s.user_name WHERE "
                                  "s.id_hash = $1"),
                   {QString::fromLatin1(idHash.toHex())}, &r, error)
            || r.Rows() == 0)
            return std::nullopt;
        TWebSession session;
        session.IdHash = idHash;
        session.Csrf = r.Text(0, 0);
        session.Created = FromUtcText(r.Text(0, 1));
        session.LastSeen = FromUtcText(r.Text(0, 2));
        session.User.Name = r.Text(0, 3);
        session.User.Role = RoleFromName(r.Text(0, 4)).value_or(TRole::Auditor);
        session.User.PasswordHash = r.Text(0, 5);
        session.User.Disabled = r.Int(0, 6) != 0;
        session.User.Created = FromUtcText(r.Text(0, 7));
        return session;
    }

    bool TouchSession(const QByteArray &idHash, const QDateTime &time, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("UPDATE web_sessions SET last_seen = $1 WHERE id_hash = $2"),
                              {UtcText(time), QString::fromLatin1(idHash.toHex())}, nullptr, e);
            },
            error);
    }

    bool RemoveSession(const QByteArray &idHash, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("DELETE FROM web_sessions WHERE id_hash = $1"),
                              {QString::fromLatin1(idHash.toHex())}, nullptr, e);
            },
            error);
    }

    bool RemoveExpiredSessions(const QDateTime &idleBefore, const QDateTime &createdBefore, QString *error) override
    {
        return Change(
            [&](TDbConnection &c, QString *e) {
                return c.Exec(QStringLiteral("DELETE FROM web_sessions WHERE last_seen < $1 OR created < $2"),
                              {UtcText(idleBefore), UtcText(createdBefore)}, nullptr, e);
            },
            error);
    }

private:
    bool Change(const TWork &work, QString *error) { return FDb->Transaction(true, work, error); }
    bool Read(const TWork &work, QString *error) { return FDb->Transaction(false, work, error); }

    // One statement outside an explicit transaction; a lost link is tried again.
    bool Query(const QString &sql, const TDbParams &params, TDbResult *result, QString *error)
    {
        return FDb->Single([&](TDbConnection &c, QString *e) { return c.Exec(sql, params, result, e); }, error);
    }

    // A change of one user that fails when there is no such user.
    std::optional<std::vector<TUser>> Users(const QString &where, const TDbParams &params, QString *error)
    {
        TDbResult r;
        if (!Query(QStringLiteral("SELECT name, role, password_hash, disabled, created FROM users") + where
                       + QStringLiteral(" ORDER BY name"),
                   params, &r, error))
            return std::nullopt;
        std::vector<TUser> users;
        for (int i = 0; i < r.Rows(); ++i) {
            TUser u;
            u.Name = r.Text(i, 0);
            u.Role = RoleFromName(r.Text(i, 1)).value_or(TRole::Auditor);
            u.PasswordHash = r.Text(i, 2);
            u.Disabled = r.Int(i, 3) != 0;
            u.Created = FromUtcText(r.Text(i, 4));
            users.push_back(u);
        }
        return users;
    }

    // The canonical name of a server-owned section; empty (and *error) when it is none.
    static QString CheckedSection(const QString &section, QString *error)
    {
        QString bare = section.trimmed();
        if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
            bare = bare.mid(1, bare.size() - 2);
        const int rank = SectionRank(bare);
        if (rank < 0) {
            SetError(error, QStringLiteral("[%1] is not a section of the reference data").arg(bare));
            return QString();
        }
        return ReferenceSections()[rank];
    }

    // A key and value that make one INI line of the section.
    static bool CheckedEntry(const QString &section, const QString &key, const QString &value, QString *error)
    {
        static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,8}$"));
        static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n\\x00]"));
        if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('=')) || key.contains(lineBreak)
            || key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';'))) {
            SetError(error, QStringLiteral("\"%1\" cannot be a key").arg(key));
            return false;
        }
        // a benchmark belongs to an area, so its key is an area's id too
        if ((IdSection(section) || section == cfg::Benchmarks) && !id.match(key).hasMatch()) {
            SetError(error, QStringLiteral("the keys of [%1] are ids (whole numbers from 1), not \"%2\"").arg(section, key));
            return false;
        }
        if (value.contains(lineBreak) || value != value.trimmed()) {
            SetError(error, QStringLiteral("a value is one line without leading or trailing blanks"));
            return false;
        }
        return true;
    }

    static bool SectionRows(TDbConnection &c, const QString &section, std::vector<TReferenceRow> *rows, QString *error)
    {
        std::vector<TReferenceRow> all;
        if (!LoadReference(c, &all, error))
            return false;
        rows->clear();
        for (const TReferenceRow &row : all)
            if (row.Section == section)
                rows->push_back(row);
        return true;
    }

    // A new entry after the section's last one (its header first when the section is new).
    static bool AppendEntry(TDbConnection &c, const QString &section, const std::vector<TReferenceRow> &rows,
                            const QString &key, const QString &value, QString *error)
    {
        const qint64 rank = SectionRank(section);
        const QString insert = QStringLiteral("INSERT INTO reference_entries (section_rank, position, section, key, value) "
                                              "VALUES ($1, $2, $3, $4, $5)");
        if (rows.empty() && !c.Exec(insert, {rank, qint64(0), section, QString(), QString()}, nullptr, error))
            return false;
        qint64 last = 0;
        for (const TReferenceRow &row : rows)
            last = std::max<qint64>(last, row.Position);
        return c.Exec(insert, {rank, last + 1, section, key, value}, nullptr, error)
               && (!IdSection(section)
                   || c.Exec(QStringLiteral("INSERT INTO reference_used_ids (section, key) VALUES ($1, $2) ON CONFLICT "
                                            "(section, key) DO NOTHING"),
                             {section, key}, nullptr, error));
    }

    // The server-owned sections of an INI text as rows; anything else is refused
    // with the line it was found on.
    static bool ParseReference(const QString &text, std::vector<TReferenceRow> *rows, QString *error)
    {
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
        const QStringList lines = text.split(lineBreak);
        std::vector<bool> seen(ReferenceSections().size(), false);
        int rank = -1;
        int position = 0;
        QStringList keys;
        for (int n = 0; n < lines.size(); ++n) {
            const QString line = lines[n].trimmed();
            auto refuse = [&](const QString &why) {
                SetError(error, QStringLiteral("line %1 \"%2\": %3").arg(n + 1).arg(line.left(80), why));
                return false;
            };
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('['))) {
                if (!line.endsWith(QLatin1Char(']')))
                    return refuse(QStringLiteral("a section header ends with \"]\""));
                const QString name = line.mid(1, line.size() - 2).trimmed();
                rank = SectionRank(name);
                if (rank < 0)
                    return refuse(QStringLiteral("not a section of the reference data"));
                if (seen[rank])
                    return refuse(QStringLiteral("the section appears twice"));
                seen[rank] = true;
                position = 0;
                keys.clear();
                rows->push_back({ReferenceSections()[rank], QString(), QString(), rank, 0});
                continue;
            }
            if (rank < 0)
                return refuse(QStringLiteral("a line before the first section"));
            const int equals = line.indexOf(QLatin1Char('='));
            if (equals < 0)
                return refuse(QStringLiteral("not a key=value line"));
            const QString key = line.left(equals).trimmed();
            if (key.isEmpty())
                return refuse(QStringLiteral("the key is empty"));
            if (keys.contains(key, Qt::CaseInsensitive))
                return refuse(QStringLiteral("the key appears twice in its section"));
            keys << key;
            rows->push_back({ReferenceSections()[rank], key, line.mid(equals + 1).trimmed(), rank, ++position});
        }
        if (rows->empty()) {
            SetError(error, QStringLiteral("no section of the reference data in the text"));
            return false;
        }
        // Kept in the pull order, whatever order the text had.
        std::stable_sort(rows->begin(), rows->end(),
                         [](const TReferenceRow &a, const TReferenceRow &b) { return a.Rank < b.Rank; });
        return true;
    }

    std::unique_ptr<TDatabase> FDb;
};

} // namespace

std::unique_ptr<TServerStore> TServerStore::Open(const QString &dataDir, const QString &databaseUrl, QString *error)
{
    QString path;
    if (databaseUrl.isEmpty()) {
        if (dataDir.isEmpty() || !QDir().mkpath(dataDir)) {
            SetError(error, QStringLiteral("cannot make the data folder \"%1\"").arg(dataDir));
            return nullptr;
        }
        path = QDir(dataDir).filePath(QStringLiteral("kivo-server.db"));
    }
    std::unique_ptr<TDatabase> db = TDatabase::Open(path, databaseUrl, error);
    if (!db || !MigrateSchema(*db, error))
        return nullptr;
    return std::make_unique<TSqlStore>(std::move(db));
}

} // namespace kivo::server
