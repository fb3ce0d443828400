// Audits: a push stored in one transaction, the month tables kept with it, and the read-back.
#include "serverschema.h"
#include "sqlstore.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "storage/kivosyncpayloadreader.h"

#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <map>

namespace kivo::server {

namespace {

// Observer of a pushed audit: the hosted method names it by the e-mail address, as
// the device itself shows it; the appliance method by the server's [Auditors] (looked
// up in the push's transaction) with this as the fallback. The key to look up, empty
// when there is none.
QString ObserverName(const TParsedSyncPayload &payload, QString *lookupKey)
{
    const int id = payload.Audit->Auditor();
    lookupKey->clear();
    // A standalone payload without an address falls through to the appliance way. The address is
    // trimmed and lowered here just as StoreAudit does it, so the observer's name and the email
    // column agree.
    if (payload.SyncMethod == smStandalone && !payload.Email.isEmpty())
        return payload.Email.trimmed().toLower();
    // Id 0 is named without a lookup, so lookupKey stays empty.
    if (id == 0)
        return QStringLiteral("admin");
    *lookupKey = QString::number(id);
    // The id itself serves as the name unless the lookup finds one: auditor 12 without an entry is
    // stored as "12".
    return *lookupKey;
}

// With the session name, created time and observer, what tells one audit from another
// (see the schema): the time of its first logged action, or 0 when nothing is logged.
double FirstEntryTime(const TAuditObj &audit)
{
    const TNList &log = audit.Transactions();
    // StoreAudit takes the 0 as a sign of its own: it then compares content hashes, since the
    // identity alone no longer tells two audits apart.
    return log.Count() ? log.GetObject(0)->Time() : 0.0;
}

// The created time cut into the texts that filters compare and the month tables group by.
// 2024-12-30 14:05 gives Day 2024-12-30, Week 2025-W01 and Month 2024-12: the week carries its own
// year.
struct TCreatedKeys {
    QString Created; // yyyy-MM-ddTHH:mm:ss.zzz, the device's local time
    QString Day;
    QString Week;
    QString Month;
};

// A device's time has no zone: its day, week and month are the wall clock's, never
// shifted through the server's zone (whose daylight-saving gap would make it invalid).
std::optional<TCreatedKeys> CreatedKeys(double created)
{
    const QDateTime time = WallClockFromDateTime(created);
    if (!time.isValid())
        return std::nullopt;
    const QDate date = time.date();
    // weekNumber counts ISO weeks and sets weekYear, which near New Year can differ from
    // date.year(). With the calendar year, 2024-12-30 would land in 2024-W01, among the days of
    // January.
    int weekYear = 0;
    const int week = date.weekNumber(&weekYear);
    TCreatedKeys keys;
    keys.Day = date.toString(QStringLiteral("yyyy-MM-dd"));
    // WallClockText takes this text apart by position, so date, T and time have to keep their
    // places.
    keys.Created = keys.Day + QLatin1Char('T') + time.time().toString(QStringLiteral("HH:mm:ss.zzz"));
    keys.Week = QStringLiteral("%1-W%2").arg(weekYear, 4, 10, QLatin1Char('0')).arg(week, 2, 10, QLatin1Char('0'));
    keys.Month = date.toString(QStringLiteral("yyyy-MM"));
    return keys;
}

// The same order as values in StoreAudit; the two lists have to be changed together. The first
// three columns are part of the identity: the UPDATE there binds them in its WHERE and sets the
// columns from index 3 on.
const QStringList AuditColumns = {
    "session",   "created",  "observer_id", "observer", "created_serial", "created_day", "created_week",
    "created_month", "facility_id", "facility", "pca_id", "pca", "device_audit_id", "moment_method",
    "comment",   "pass",     "total",       "percentage", "sync_method", "email", "file_format",
    "received",  "pushed_by", "address", "first_entry", "foreign_observer", "method_assumed", "ambiguous",
    "variant", "content_hash"};
// The columns of AuditSelect.
constexpr int AuditColumnCount = 20;

// 27 columns, filled in this order by ObservationValues and read back by ObservationFromRow.
// audit_id has to stay first: StoreAudit writes the id into the first value of each row, and the
// reads drop the column with mid(1).
const QStringList ObservationColumns = {
    "audit_id", "page",  "item",   "grp",   "hcp_id",  "hcp",     "letter",    "bef_pat", "bef_asp", "aft_bfl",
    "aft_pat",  "aft_tps", "rub",  "wash",  "missed",  "gloves",  "nails",     "bracelets", "rings", "state",
    "state1",   "state2", "state3", "state4", "state5", "hh_seconds", "note"};

// Ends in pairs of pass and total, the whole row first and then moments 1 to 5, as
// ObservationValues writes them. audit_id comes first here too, for the same reason as in
// ObservationColumns.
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
    // The payload's own list names the types when it has one; for an id it lacks, the lookup below
    // turns to the audit's reference data.
    const QStringList &types = payload.HCPTypes.isEmpty() ? audit.ReferenceData().HCPTypes : payload.HCPTypes;
    // An ordered map, so the figures come out by ascending type id, whatever the order of the
    // rows.
    std::map<int, THcpFigures> perType;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            // A cell that is incomplete as a whole is left out of both the rows and the sums, so
            // stored rows and figures cover the same observations.
            const TPassFailState state = audit.GetPassFailState(page, item, iAll);
            if (state == pfIncomplete)
                continue;
            const TAuditRecord &r = audit.GetRecord(page, item);
            const int hcpId = audit.ConvertToHCPTypeDBID(audit.GetHCPType(page, item));
            // Has to be asked before perType[hcpId], which creates the entry and would make the
            // answer false for each type.
            const bool firstOfType = !perType.count(hcpId);
            THcpFigures &sums = perType[hcpId];
            if (firstOfType) {
                // Looked up once per type and reused for its later rows. With no line in either
                // list the name is empty, and the row still counts under its id.
                std::optional<QString> hcpName = LookupLine(types, QString::number(hcpId));
                if (!hcpName)
                    hcpName = LookupLine(audit.ReferenceData().HCPTypes, QString::number(hcpId));
                sums.Name = hcpName.value_or(QString());
            }
            TDbValue seconds;
            // Without a start, or with an end before the start, seconds stays unset. A time that
            // was not taken is thus kept apart from one of 0 seconds.
            if (r.TimerStart > 0 && r.TimerEnd >= r.TimerStart)
                seconds = DaysToMSecs(r.TimerEnd - r.TimerStart) / 1000.0;
            auto flag = [](bool b) { return TDbValue(qint64(b ? 1 : 0)); };
            // Nineteen values here, then six states, the seconds and the note make up the 27 of
            // ObservationColumns. A value added needs its column at the same place, or all later
            // ones shift.
            values->insert(values->end(),
                           {auditId, qint64(page), qint64(item), qint64(TAuditObj::ConvertToGroup(page, item)),
                            qint64(hcpId), sums.Name, QString(QChar(INITIALHCPLETTER + audit.MapHCPLetter(page, item))),
                            flag(r.BefPat), flag(r.BefAsp), flag(r.AftBfl), flag(r.AftPat), flag(r.AftTps), flag(r.Rub),
                            flag(r.Wash), flag(audit.GetMissedState(page, item)), flag(r.Gloves), flag(r.Nails),
                            flag(r.Bracelets), flag(r.Rings)});
            // Index 0 is the row's own state. A row that fails as a whole, passes moment 1, fails
            // moment 2 and has no result for the others adds 1 to Total[0], Total[1] and Total[2],
            // and 1 to Pass[1].
            for (int m = iAll; m <= iFive; ++m) {
                const TPassFailState s = m == iAll ? state : audit.GetPassFailState(page, item, TIndicator(m));
                values->push_back(qint64(s));
                sums.Total[m] += s != pfIncomplete;
                sums.Pass[m] += s == pfPass;
            }
            values->push_back(seconds);
            values->push_back(r.Notes);
        }
    // One row of figures per type that occurs; an audit without a completed observation gives
    // none.
    for (const auto &[hcpId, sums] : perType) {
        figures->insert(figures->end(), {auditId, qint64(hcpId), sums.Name});
        for (int m = iAll; m <= iFive; ++m)
            figures->insert(figures->end(), {sums.Pass[m], sums.Total[m]});
    }
}

// Assumed tells a method taken from the reference data, or from the fallback, apart from one that
// was sent or proved by the rows; it is stored as method_assumed.
struct TMethodEvidence {
    TMomentMethod Method = mmFour_Moments_Method;
    bool Assumed = false;
};

// A device's payload does not carry the audit's moment method; its rows can prove it (a
// moment that only some methods offer). Otherwise it is the reference data's, assumed.
TMethodEvidence PushedMomentMethod(const TAuditObj &audit, std::optional<TMomentMethod> sent)
{
    if (sent)
        return {*sent, false};
    // Index 0 is unused, so moments go by their own numbers, 1 to 5.
    bool used[6] = {};
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            // All cells are looked at, also those ObservationValues skips as incomplete: a moment
            // marked in a half-filled row counts as evidence too.
            const TAuditRecord &r = audit.GetRecord(page, item);
            const bool moments[6] = {false, r.BefPat, r.BefAsp, r.AftBfl, r.AftPat, r.AftTps};
            for (int m = 1; m <= 5; ++m)
                used[m] = used[m] || moments[m];
        }
    std::vector<TMomentMethod> fitting;
    // From the fewest moments to the most. The last return takes the front of fitting, so this
    // order decides its answer.
    for (const TMomentMethod method : {mmTwo_Moments_Method, mmFour_Moments_Method, mmFive_Moments_Method}) {
        bool fits = true;
        // A moment no row used rules out nothing; a used one rules out the methods that do not
        // offer it. An audit without rows therefore fits all three.
        for (int m = 1; m <= 5; ++m)
            fits = fits && (!used[m] || MomentOffered(method, m));
        if (fits)
            fitting.push_back(method);
    }
    const TMomentMethod reference = audit.MomentMethod();
    // A single fit is proof and outranks the reference data's method.
    if (fitting.size() == 1)
        return {fitting.front(), false};
    if (std::find(fitting.begin(), fitting.end(), reference) != fitting.end())
        return {reference, true};
    // Reached when the reference data's method does not fit the rows. front() needs at least one
    // fit, so the list above must keep a method that offers all the moments a row can use.
    return {fitting.front(), true}; // the fewest moments that hold every row's
}

// What an audit holds, apart from the times a conversion writes afresh: two pushes with
// the same hash are the same audit sent twice. rows: its ObservationValues.
QString ContentHash(const TParsedSyncPayload &payload, const TDbParams &rows)
{
    const TAuditObj &audit = *payload.Audit;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // Numbers go in as decimal text, doubles with 17 significant digits, enough to tell two
    // different ones apart. A value of none of the three kinds adds just the separator, so an
    // absent time still holds its place.
    auto add = [&](const TDbValue &value) {
        if (const auto *n = std::get_if<qint64>(&value))
            hash.addData(QByteArray::number(*n));
        else if (const auto *d = std::get_if<double>(&value))
            hash.addData(QByteArray::number(*d, 'g', 17));
        else if (const auto *t = std::get_if<QString>(&value))
            hash.addData(t->toUtf8());
        // Without a separator the texts "ab", "c" and "a", "bc" would hash alike.
        hash.addData(QByteArrayView("\x1f", 1));
    };
    for (const TDbValue &value : rows)
        add(value);
    // A scratchpad note belongs to a group of four cells, so its first cell is enough. Empty notes
    // go in as well, so the same note in another group gives another hash.
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; item += 4)
            add(audit.GetScratchpadNote(page, item));
    for (const QString &text : {audit.Comment(), audit.FacilityName(), audit.PatientCareName(),
                                QString::number(audit.PatientCareArea()), QString::number(audit.ID())})
        add(text);
    return QString::fromLatin1(hash.result().toHex());
}

// The month tables (see the schema): one stored audit's figures added to them
// (sign 1), or taken out again before a push replaces it (sign -1).
const char *const AuditMonthKey =
    "created_month, created_week, facility, pca_id, pca, observer_id, observer, moment_method";
// Unlike the audit key this one has no week. ON CONFLICT uses both lists as they stand, so the
// schema needs a unique key on just these columns. CheckMonthTables tells by the prefix "hcp"
// which joined table a column comes from, so names here have to respect that.
const char *const HcpMonthKey =
    "created_month, facility, pca_id, pca, observer_id, observer, moment_method, hcp_id, hcp";

// The two upserts for sign 1 ([0], [1]) or -1 ([2], [3]), each text built once.
const QString &MonthsSql(int sign, bool hcp)
{
    // Built in the initialiser of a static, which C++ runs once even if threads arrive together;
    // after that the texts are just read and need no lock.
    static const std::array<QString, 4> texts = [] {
        std::array<QString, 4> built;
        for (const int sign : {1, -1}) {
            const QString n = QString::number(sign);
            // figures counts the audits that have this HCP type. It gets the bare sign as its
            // value, while the other columns get the sign times their own, such as -1 * f.pass.
            QStringList hcpColumns{QStringLiteral("figures"), QStringLiteral("pass"), QStringLiteral("total")};
            for (int m = 1; m <= 5; ++m)
                hcpColumns << QStringLiteral("pass%1").arg(m) << QStringLiteral("total%1").arg(m);
            QStringList hcpValues{n}, hcpSets;
            for (const QString &column : hcpColumns) {
                if (column != QLatin1String("figures"))
                    hcpValues << n + QStringLiteral(" * f.") + column;
                // Adds to what the row holds: a group with pass 40 and total 50 that loses an
                // audit of 8 and 10 gets -8 and -10 as excluded values and ends at 32 and 40.
                hcpSets << QStringLiteral("%1 = hcp_months.%1 + excluded.%1").arg(column);
            }
            const int at = sign > 0 ? 0 : 2;
            // Key and figures are selected from the stored audits row, so the caller hands over
            // just an id, and the row must at that moment hold the version to be counted.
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
    // Slots 0 and 1 add, 2 and 3 subtract; the odd ones are for hcp_months.
    return texts[(sign > 0 ? 0 : 2) + (hcp ? 1 : 0)];
}

// Works from what the tables hold at the time of the call. To take an audit out, call it before
// its row is updated and its figures are deleted; to add one, after both are written. In another
// order the month tables would lose or gain the wrong version's figures.
bool AddToMonths(TDbConnection &c, qint64 auditId, int sign, QString *error)
{
    if (!c.Exec(MonthsSql(sign, false), {auditId}, nullptr, error)
        || !c.Exec(MonthsSql(sign, true), {auditId}, nullptr, error))
        return false;
    // The audit just added is in its groups, so the clean-up for empty ones is needed after a
    // subtraction alone.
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

// The column numbers are the places in AuditSelect; a column put into the middle there shifts all
// that follow here.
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
    // Created is a wall clock's time without a zone and Received below is a UTC time, hence the
    // two different readers. Swapping them would shift or lose one of the two.
    a.Created = WallClockText(r.Text(i, 8));
    a.MomentMethod = int(r.Int(i, 9));
    a.Comment = r.Text(i, 10);
    a.Pass = int(r.Int(i, 11));
    a.Total = int(r.Int(i, 12));
    // Unset when the audit has no counted observation, so callers can tell that from 0 percent.
    a.Percentage = r.OptionalDouble(i, 13);
    a.Received = FromUtcText(r.Text(i, 14));
    a.PushedBy = r.Text(i, 15);
    a.Email = r.Text(i, 16);
    a.ForeignObserver = r.Int(i, 17) != 0;
    a.MethodAssumed = r.Int(i, 18) != 0;
    a.Ambiguous = r.Int(i, 19) != 0;
    return a;
}

// An observation row of the ObservationColumns after audit_id, from column first on.
TStoredObservation ObservationFromRow(const TDbResult &r, int i, int first)
{
    TStoredObservation o;
    // c steps through the columns, so the order of the statements below is the order of the
    // SELECT. first is 0 for a query on observations alone, and AuditColumnCount where the audit's
    // columns come before.
    int c = first;
    o.Page = int(r.Int(i, c++));
    o.Item = int(r.Int(i, c++));
    o.Group = int(r.Int(i, c++));
    o.HcpId = int(r.Int(i, c++));
    o.Hcp = r.Text(i, c++);
    o.Letter = r.Text(i, c++);
    // Listed as the columns bef_pat to rings are; the loop pairs them by position alone.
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

// 20 columns, the number AuditColumnCount gives. FilteredObservations adds its own by replacing
// the text " FROM audits a", so that wording and the alias have to stay.
const char *const AuditSelect =
    "SELECT a.id, a.session, a.facility_id, a.facility, a.pca_id, a.pca, a.observer_id, a.observer, a.created, "
    "a.moment_method, a.comment, a.pass, a.total, a.percentage, a.received, a.pushed_by, a.email, "
    "a.foreign_observer, a.method_assumed, a.ambiguous FROM audits a";

} // namespace

// ---- audits ----

bool TSqlStore::StoreAudit(const TParsedSyncPayload &payload, const QString &payloadText, const TPushContext &context,
                           TStoreOutcome *outcome, QString *error)
{
    if (!payload.Loaded || !payload.Audit) {
        SetError(error, QStringLiteral("the payload was not read"));
        return false;
    }
    const TAuditObj &audit = *payload.Audit;
    // Worked out before the transaction: an audit whose time gives no day, week and month cannot
    // be grouped, and it is turned down without touching the store.
    const std::optional<TCreatedKeys> keys = CreatedKeys(audit.Date() + audit.Time());
    if (!keys) {
        SetError(error, QStringLiteral("the audit's created time is out of range"));
        return false;
    }
    // A context without a valid time of receipt gets the current time. It is taken once, so a
    // repeated try stores the same one.
    const QString received = UtcText(context.Received.isValid() ? context.Received : QDateTime::currentDateTimeUtc());
    const bool postgres = FDb->Engine() == TDbEngine::PostgreSQL;
    // The figures are the rows' own, by the core's rule; the header's claims stay in the
    // raw payload only.
    const TComplianceObj figures = audit.GetCompliance(-1);
    TDbValue percentage;
    // 7 passes of 8 give 87.5. With a total of 0 the percentage stays unset, as there is nothing
    // to divide by.
    if (figures.Total.Total > 0)
        percentage = double(figures.Total.Pass) * 100.0 / double(figures.Total.Total);
    const TMethodEvidence method = PushedMomentMethod(audit, context.SentMomentMethod);
    // the rows once, outside the transaction (a retry reuses them); their audit id is
    // filled in once it is known
    TDbParams observationRows, hcpFigures;
    ObservationValues(0, payload, &observationRows, &hcpFigures);
    // Has to run while the audit ids in the rows are still 0: hashed with real ids, equal content
    // under two ids would differ.
    const QString contentHash = ContentHash(payload, observationRows);
    const double firstEntry = FirstEntryTime(audit);
    // Only the hosted method's audits carry an e-mail address: it names their organisation.
    // (compared without case, as the allowed senders are)
    const QString email = payload.SyncMethod == smStandalone ? payload.Email.trimmed().toLower() : QString();
    // The work can run again after a lost link, so what depends on the store is declared inside
    // it: observer, values, id and result start afresh with each try. The prepared rows outside
    // are changed too, but just in their ids, which the next try overwrites.
    return FDb->Transaction(
        true,
        [&](TDbConnection &c, QString *e) {
            // Another process may have migrated the store since this one started (a
            // rolling upgrade): this code would write the old way, so it writes nothing.
            TDbResult version;
            if (!c.Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"), {}, &version, e))
                return false;
            if (version.Int(0, 0) > LatestSchemaVersion()) {
                // The work ends with true although nothing was written, so the result alone does
                // not show it: a caller has to look at outcome.
                if (outcome)
                    *outcome = TStoreOutcome::Outdated;
                SetError(e, QStringLiteral("the store has schema version %1; this program knows up to %2")
                                .arg(version.Int(0, 0))
                                .arg(LatestSchemaVersion()));
                return true;
            }
            QString lookupKey;
            QString observer = ObserverName(payload, &lookupKey);
            TDbResult named;
            // There is a key just for an auditor other than 0 who is not named by an address. In
            // the other cases named stays without rows and the name from ObserverName is kept.
            if (!lookupKey.isEmpty()
                && !c.Exec(QStringLiteral("SELECT value FROM reference_entries WHERE section = $1 AND key = $2 AND "
                                          "position > 0"),
                           {cfg::Auditors, lookupKey}, &named, e))
                return false;
            if (named.Rows() > 0)
                observer = named.Text(0, 0);
            // An auditor who is not the audit's observer (by the reference data's
            // [Auditors]) pushed it: a shared tablet, or a mistake, for an admin to see.
            const bool foreignObserver = !context.User.isEmpty() && named.Rows() > 0
                                         && observer.compare(context.User, Qt::CaseInsensitive) != 0;
            // One value per entry of AuditColumns, in its order. variant and ambiguous start as 0
            // and are set below, once it is known whether the identity is already taken.
            TDbParams values = {
                audit.SessionName(), keys->Created, qint64(audit.Auditor()), observer, audit.Date() + audit.Time(),
                keys->Day, keys->Week, keys->Month, qint64(std::max(0, audit.Facility())), audit.FacilityName(),
                qint64(audit.PatientCareArea()), audit.PatientCareName(), qint64(audit.ID()), qint64(method.Method),
                audit.Comment(), qint64(figures.Total.Pass), qint64(figures.Total.Total), percentage,
                qint64(payload.SyncMethod), email, qint64(payload.FileFormat), received, context.User,
                context.Address, firstEntry, qint64(foreignObserver), qint64(method.Assumed), qint64(0), qint64(0),
                contentHash};
            // Found by name, so a column put in before them does not make the later assignments
            // hit the wrong value.
            const int variantAt = int(AuditColumns.indexOf(QStringLiteral("variant")));
            const int ambiguousAt = int(AuditColumns.indexOf(QStringLiteral("ambiguous")));
            const int pushedByAt = int(AuditColumns.indexOf(QStringLiteral("pushed_by")));
            // Together with variant these are the columns of the insert's conflict target. The
            // auditor's name and the content are no part of it, so a corrected audit that has a
            // log still finds its stored row.
            const TDbParams identity = {values[0], values[1], values[2], email, firstEntry};
            const QString sameIdentity = QStringLiteral("session = $1 AND created = $2 AND observer_id = $3 AND "
                                                        "email = $4 AND first_entry = $5");
            TStoreOutcome result = TStoreOutcome::Stored;
            qint64 id = 0;
            // Two pushes of one audit may meet here, in this process or another: the one
            // whose insert finds the row taken looks again, and then waits for its lock.
            for (int attempt = 0; id == 0; ++attempt) {
                // The loop ends with a row replaced, a row inserted, or here: after three looks,
                // attempts 0 to 2, that found no target and lost the insert, the push fails
                // instead of going round for good.
                if (attempt == 3) {
                    SetError(e, QStringLiteral("the audit kept changing while it was stored"));
                    return false;
                }
                // Locked before its figures are taken out of the month tables, so two
                // replacements at once never take the same old version out twice.
                TDbResult same;
                // SQLite has no FOR UPDATE, so it is added for PostgreSQL alone. ORDER BY variant
                // makes the search below settle on the lowest variant that fits.
                if (!c.Exec(QStringLiteral("SELECT id, pushed_by, content_hash, variant, ambiguous FROM audits WHERE ")
                                + sameIdentity + QStringLiteral(" ORDER BY variant")
                                + (postgres ? QStringLiteral(" FOR UPDATE") : QString()),
                            identity, &same, e))
                    return false;
                // With a logged action the identity is enough and the first row is the target.
                // Without one, a stored row with hash A and a push with hash B do not match, and
                // the push becomes variant 1; a row whose stored hash is empty counts as a match.
                int target = -1;
                // Nothing logged tells two audits of one session, minute and observer
                // apart; only the same content makes a re-push of the same one.
                for (int i = 0; i < same.Rows() && target < 0; ++i)
                    if (firstEntry != 0 || same.Text(i, 2).isEmpty() || same.Text(i, 2) == contentHash)
                        target = i;
                if (target >= 0) {
                    const QString owner = same.Text(target, 1);
                    // Both names have to be known and differ, compared exactly, while the foreign
                    // observer test above ignores case. An audit stored without a user can be
                    // replaced by anyone who may push.
                    if (!context.User.isEmpty() && !owner.isEmpty() && owner != context.User) {
                        if (!context.Admin) {
                            // Like the outdated case this ends with true, before the first write;
                            // outcome carries the refusal.
                            if (outcome)
                                *outcome = TStoreOutcome::Refused;
                            SetError(e, QStringLiteral("the audit was stored by %1, not %2").arg(owner, context.User));
                            return true;
                        }
                        values[pushedByAt] = owner; // an admin's correction leaves the audit its owner's
                    }
                    id = same.Int(target, 0);
                    // The row keeps its variant and its mark. The zeros in values would otherwise
                    // move it to variant 0, where another audit of the same identity may be.
                    values[variantAt] = same.Int(target, 3);
                    values[ambiguousAt] = same.Int(target, 4);
                    // the month tables lose what the stored version gave them
                    if (!AddToMonths(c, id, -1, e))
                        return false;
                    // Column i is bound to parameter i + 1, so index 3 gives "observer = $4". $1
                    // to $3 are left for the WHERE, and the id, appended after the 30 values, is
                    // $31.
                    QStringList sets;
                    for (int i = 3; i < AuditColumns.size(); ++i)
                        sets << QStringLiteral("%1 = $%2").arg(AuditColumns[i]).arg(i + 1);
                    TDbParams update = values;
                    update.push_back(id);
                    // (the identity's own values too: PostgreSQL types every parameter by its use)
                    if (!c.Exec(QStringLiteral("UPDATE audits SET %1 WHERE id = $%2 AND session = $1 AND created = $2 "
                                               "AND observer_id = $3")
                                    .arg(sets.join(QLatin1String(", ")))
                                    .arg(update.size()),
                                update, nullptr, e))
                        return false;
                    result = TStoreOutcome::Replaced;
                    // The old parts go and the new ones are inserted below, since the new version
                    // may have other rows. AddToMonths has read audit_hcp_figures before this
                    // point, as it must. audit_payloads is not in the list, so the earlier texts
                    // stay.
                    for (const char *table : {"observations", "audit_hcp_figures", "scratchpads", "audit_transactions"})
                        if (!c.Exec(QStringLiteral("DELETE FROM %1 WHERE audit_id = $1").arg(QLatin1String(table)),
                                    {id}, nullptr, e))
                            return false;
                    break;
                }
                // A new audit, or one more of an ambiguous identity: both kept and marked.
                qint64 variant = 0;
                // One above the highest that is stored: 0 for a new identity, 2 where 0 and 1
                // exist.
                for (int i = 0; i < same.Rows(); ++i)
                    variant = std::max(variant, same.Int(i, 3) + 1);
                values[variantAt] = variant;
                values[ambiguousAt] = qint64(same.Rows() > 0 ? 1 : 0);
                TDbResult r;
                // When another push took the key meanwhile, RETURNING gives no row, id stays 0 and
                // the loop looks again. DO NOTHING is needed for that: a unique key error would
                // abort the whole transaction on PostgreSQL.
                if (!c.Exec(MultiRowInsert(QStringLiteral("audits"), AuditColumns, 1) + QStringLiteral(" ON CONFLICT (session, created, observer_id, email, first_entry, "
                                                 "variant) DO NOTHING RETURNING id"),
                            values, &r, e))
                    return false;
                if (r.Rows() == 1) {
                    id = r.Int(0, 0);
                    if (same.Rows() > 0) {
                        result = TStoreOutcome::Ambiguous;
                        TDbParams marks = identity;
                        // Marks all rows of the identity, also the first one, which was stored
                        // unmarked when it was still alone.
                        if (!c.Exec(QStringLiteral("UPDATE audits SET ambiguous = 1 WHERE ") + sameIdentity, marks,
                                    nullptr, e))
                            return false;
                    }
                }
            }
            // A retried transaction (its first commit's answer lost) must not keep the
            // same text twice.
            if (!c.Exec(QStringLiteral("INSERT INTO audit_payloads (audit_id, received, pushed_by, address, payload, "
                                       "device_mac, device_evidence) SELECT $1, $2, $3, $4, $5, $6, $7 WHERE NOT "
                                       "EXISTS (SELECT 1 FROM audit_payloads WHERE audit_id = $1 AND payload = $5)"),
                        {id, received, context.User, context.Address, payloadText, context.Device.Mac,
                         context.Device.Evidence},
                        nullptr, e))
                return false;
            // Puts the id into the first value of each row, which is the audit_id column in both
            // lists. width is the step from one row to the next and differs between the two.
            for (TDbParams *values : {&observationRows, &hcpFigures}) {
                const size_t width = values == &observationRows ? ObservationColumns.size() : FigureColumns.size();
                for (size_t at = 0; at < values->size(); at += width)
                    (*values)[at] = id;
            }
            // The figures have to be in place before AddToMonths below, which sums what
            // audit_hcp_figures holds for this audit.
            if (!InsertRows(c, QStringLiteral("observations"), ObservationColumns, observationRows, e)
                || !InsertRows(c, QStringLiteral("audit_hcp_figures"), FigureColumns, hcpFigures, e))
                return false;
            TDbParams rows;
            if (!AddToMonths(c, id, 1, e))
                return false;
            rows.clear();
            for (int page = 1; page <= MAXPAGES; ++page)
                for (int item = 1; item <= OBSERVATIONSPERPAGE; item += 4) {
                    // One note per group of four, read at its first cell; a group without a note
                    // gets no row.
                    const QString text = audit.GetScratchpadNote(page, item);
                    if (!text.isEmpty())
                        rows.insert(rows.end(), {id, qint64(TAuditObj::ConvertToGroup(page, item)), text});
                }
            if (!InsertRows(c, QStringLiteral("scratchpads"), {"audit_id", "grp", "text"}, rows, e))
                return false;
            rows.clear();
            const TNList &log = audit.Transactions();
            // seq is the place in the log, by which AuditTransactions gives the entries back in
            // order even where their times are equal.
            for (int i = 0; i < log.Count(); ++i) {
                const TAuditTransactionObj *t = log.GetObject(i);
                rows.insert(rows.end(), {id, qint64(i), qint64(t->Page()), qint64(t->Item()), qint64(t->Action()),
                                         t->Setting(), t->Time()});
            }
            if (!InsertRows(c, QStringLiteral("audit_transactions"),
                            {"audit_id", "seq", "page", "item", "action", "setting", "time"}, rows, e))
                return false;
            // The push's device, or where the evidence names several, each of them.
            // Stamped in MAC order: tablets behind one address (a ward's NAT) share
            // these rows, and two pushes locking them in different orders deadlocked
            // on PostgreSQL (SQLite has one writer at a time).
            const QStringList pushedFrom =
                context.Device.Mac.isEmpty() ? context.Device.Candidates : QStringList{context.Device.Mac};
            if (!pushedFrom.isEmpty()) {
                TDbResult macs;
                TDbParams which;
                QStringList wanted;
                for (const QString &mac : pushedFrom) {
                    which.push_back(mac);
                    wanted << QStringLiteral("$%1").arg(which.size());
                }
                // Keeps the MACs that have a row in devices; a push does not add a device here.
                if (!c.Exec(QStringLiteral("SELECT mac FROM devices WHERE mac IN (%1) ORDER BY mac")
                                    .arg(wanted.join(QLatin1String(", ")))
                                + (postgres ? QStringLiteral(" FOR UPDATE") : QString()),
                            which, &macs, e))
                    return false;
                // $1 is the time, so the MAC of row i is parameter i + 2 and the first one is $2.
                TDbParams stamp{received};
                QStringList marks;
                for (int i = 0; i < macs.Rows(); ++i) {
                    stamp.push_back(macs.Text(i, 0));
                    marks << QStringLiteral("$%1").arg(i + 2);
                }
                // An IN list with nothing in it is a syntax error on PostgreSQL, hence the test. A
                // push from devices the store does not know still succeeds.
                if (!marks.isEmpty()
                    && !c.Exec(QStringLiteral("UPDATE devices SET last_push = $1 WHERE mac IN (%1)")
                                   .arg(marks.join(QLatin1String(", "))),
                               stamp, nullptr, e))
                    return false;
            }
            // Set as the last step of the work, when its statements have succeeded, so a try that
            // failed on the way does not report Stored or Replaced.
            if (outcome)
                *outcome = result;
            return true;
        },
        error);
}

std::optional<std::vector<TStoredAudit>> TSqlStore::ListAudits(const TAuditFilter &filter, qint64 offset, qint64 limit,
                                                    QString *error)
{
    // Used twice: the filter needs the units of a facility, and the rows get their names from it.
    // Both thus go by the same state of the reference data.
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    if (!names)
        return std::nullopt;
    TDbParams params;
    QString where;
    if (!FilterClause(filter, nullptr, &params, &where, error, &*names))
        return std::nullopt;
    // Appended after the filter's values, so a filter with two of them gives LIMIT $3 OFFSET $4.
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
    for (int i = 0; i < r.Rows(); ++i) {
        audits.push_back(AuditFromRow(r, i));
        names->Name(audits.back());
    }
    return audits;
}

std::optional<qint64> TSqlStore::CountAudits(const TAuditFilter &filter, QString *error)
{
    std::optional<TReferenceNames> names;
    // Names matter to the clause just where a facility is filtered; a count without one saves
    // reading them.
    if (!filter.Facility.isEmpty() && !(names = ReferenceNames(error)))
        return std::nullopt;
    TDbParams params;
    QString where;
    if (!FilterClause(filter, nullptr, &params, &where, error, names ? &*names : nullptr))
        return std::nullopt;
    TDbResult r;
    if (!Query(QStringLiteral("SELECT COUNT(*) FROM audits a") + where, params, &r, error))
        return std::nullopt;
    return r.Int(0, 0);
}

std::optional<QStringList> TSqlStore::AuditPayloads(qint64 auditId, QString *error)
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

std::optional<std::vector<TStoredObservation>> TSqlStore::AuditObservations(qint64 auditId, QString *error)
{
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    if (!names)
        return std::nullopt;
    TDbResult r;
    // mid(1) leaves out audit_id, so page is column 0, which is where ObservationFromRow is told
    // to start.
    if (!Query(QStringLiteral("SELECT ") + ObservationColumns.mid(1).join(QLatin1String(", "))
                   + QStringLiteral(" FROM observations WHERE audit_id = $1 ORDER BY page, item"),
               {auditId}, &r, error))
        return std::nullopt;
    std::vector<TStoredObservation> rows;
    rows.reserve(r.Rows());
    for (int i = 0; i < r.Rows(); ++i) {
        rows.push_back(ObservationFromRow(r, i, 0));
        // The stored name is what the payload carried; it survives here just for a type the
        // reference data does not know.
        rows.back().Hcp = names->Hcp(rows.back().HcpId, rows.back().Hcp);
    }
    return rows;
}

std::optional<TStoredAudit> TSqlStore::FindAudit(qint64 auditId, QString *error)
{
    // Cleared first, since a text left from an earlier call would make a missing audit look like a
    // failed read.
    SetError(error, QString());
    TDbResult r;
    if (!Query(QLatin1String(AuditSelect) + QStringLiteral(" WHERE a.id = $1"), {auditId}, &r, error)
        || r.Rows() == 0)
        return std::nullopt;
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    if (!names)
        return std::nullopt;
    TStoredAudit audit = AuditFromRow(r, 0);
    names->Name(audit);
    return audit;
}

std::optional<std::vector<TStoredScratchpad>> TSqlStore::AuditScratchpads(qint64 auditId, QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT grp, text FROM scratchpads WHERE audit_id = $1 ORDER BY grp"), {auditId}, &r,
               error))
        return std::nullopt;
    std::vector<TStoredScratchpad> pads;
    for (int i = 0; i < r.Rows(); ++i) {
        // the group's first cell: groups of four run across the pages
        const int first = (int(r.Int(i, 0)) - 1) * 4;
        // Undoes the group numbering: with 8 cells to a page, group 3 starts at cell 8 counted
        // from 0, which is page 2, item 1.
        pads.push_back({first / OBSERVATIONSPERPAGE + 1, first % OBSERVATIONSPERPAGE + 1, r.Text(i, 1)});
    }
    return pads;
}

std::optional<std::vector<TStoredTransaction>> TSqlStore::AuditTransactions(qint64 auditId, QString *error)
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

std::optional<std::vector<TAuditObservation>> TSqlStore::FilteredObservations(const TAuditFilter &filter,
                                                                   QString *error)
{
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    if (!names)
        return std::nullopt;
    TDbParams params;
    QString where;
    if (!FilterClause(filter, "o.hcp_id", &params, &where, error, &*names))
        return std::nullopt;
    QString columns;
    for (const QString &column : ObservationColumns.mid(1))
        columns += QStringLiteral(", o.") + column;
    QString select = QLatin1String(AuditSelect);
    // Puts the observation columns between the audit's last column and FROM. They then begin at
    // column AuditColumnCount, so one result row feeds both AuditFromRow and ObservationFromRow.
    select.replace(QStringLiteral(" FROM audits a"), columns + QStringLiteral(" FROM audits a JOIN observations o ON "
                                                                              "o.audit_id = a.id"));
    TDbResult r;
    if (!Query(select + where + QStringLiteral(" ORDER BY a.created DESC, a.id DESC, o.page, o.item"), params, &r,
               error))
        return std::nullopt;
    std::vector<TAuditObservation> rows;
    rows.reserve(r.Rows());
    for (int i = 0; i < r.Rows(); ++i) {
        rows.push_back({AuditFromRow(r, i), ObservationFromRow(r, i, AuditColumnCount)});
        names->Name(rows.back().Audit);
        rows.back().Observation.Hcp = names->Hcp(rows.back().Observation.HcpId, rows.back().Observation.Hcp);
    }
    return rows;
}

std::optional<TServerStore::TMonthCheck> TSqlStore::CheckMonthTables(bool repair, QString *error)
{
    const QString hcpKey = QLatin1String(HcpMonthKey);
    QStringList qualified;
    // hcp_id and hcp become f.hcp_id and f.hcp, the rest a.created_month and so on, as the
    // expected figures come from a join of the two tables.
    for (const QString &column : hcpKey.split(QStringLiteral(", ")))
        qualified << (column.startsWith(QLatin1String("hcp")) ? QStringLiteral("f.") : QStringLiteral("a.")) + column;
    // sums and stored run in parallel: each expression is what the column at the same place should
    // hold. EXCEPT and the rebuild's INSERT pair them by position, so an entry added to one list
    // needs its partner in the other.
    QStringList sums{QStringLiteral("COUNT(*)"), QStringLiteral("SUM(f.pass)"), QStringLiteral("SUM(f.total)")};
    QStringList stored{QStringLiteral("figures"), QStringLiteral("pass"), QStringLiteral("total")};
    for (int m = 1; m <= 5; ++m) {
        sums << QStringLiteral("SUM(f.pass%1)").arg(m) << QStringLiteral("SUM(f.total%1)").arg(m);
        stored << QStringLiteral("pass%1").arg(m) << QStringLiteral("total%1").arg(m);
    }
    // what the month tables would hold, made from the audits as the schema's migration made them
    const QString auditExpected = QStringLiteral("SELECT %1, COUNT(*), SUM(pass), SUM(total) FROM audits GROUP BY %1")
                                      .arg(QLatin1String(AuditMonthKey));
    const QString auditStored = QStringLiteral("SELECT %1, audits, pass, total FROM audit_months").arg(QLatin1String(AuditMonthKey));
    const QString hcpExpected = QStringLiteral("SELECT %1, %2 FROM audit_hcp_figures f JOIN audits a ON a.id = f.audit_id "
                                               "GROUP BY %1")
                                    .arg(qualified.join(QLatin1String(", ")), sums.join(QLatin1String(", ")));
    const QString hcpStored = QStringLiteral("SELECT %1, %2 FROM hcp_months").arg(hcpKey, stored.join(QLatin1String(", ")));
    // Counts in both directions, so a group with wrong sums counts twice: stored 3, 40, 50 against
    // expected 2, 32, 40 is a row without a match on either side. A group that is missing on one
    // side counts once.
    const auto differing = [](const QString &a, const QString &b) {
        return QStringLiteral("SELECT (SELECT COUNT(*) FROM (%1 EXCEPT %2) x) + (SELECT COUNT(*) FROM (%2 EXCEPT %1) y)")
            .arg(a, b);
    };
    TMonthCheck check;
    const auto work = [&](TDbConnection &c, QString *e) {
        TDbResult r;
        if (!c.Exec(differing(auditStored, auditExpected), {}, &r, e))
            return false;
        // Assigned rather than added up, so a repeated try does not count double.
        check.AuditMonths = r.Int(0, 0);
        if (!c.Exec(differing(hcpStored, hcpExpected), {}, &r, e))
            return false;
        check.HcpMonths = r.Int(0, 0);
        // A repair that finds no difference writes nothing and leaves no line in the admin log.
        if (!repair || (check.AuditMonths == 0 && check.HcpMonths == 0))
            return true;
        // Emptying and refilling share the transaction, so a repair that breaks off does not leave
        // the tables empty. The log line comes last and records the counts found before the
        // rebuild.
        return c.Exec(QStringLiteral("DELETE FROM audit_months"), {}, nullptr, e)
               && c.Exec(QStringLiteral("INSERT INTO audit_months (%1, audits, pass, total) ").arg(QLatin1String(AuditMonthKey))
                             + auditExpected,
                         {}, nullptr, e)
               && c.Exec(QStringLiteral("DELETE FROM hcp_months"), {}, nullptr, e)
               && c.Exec(QStringLiteral("INSERT INTO hcp_months (%1, %2) ").arg(hcpKey, stored.join(QLatin1String(", ")))
                             + hcpExpected,
                         {}, nullptr, e)
               && AddAdminLog(c, QStringLiteral("check"), QStringLiteral("month tables rebuilt"),
                              QStringLiteral("%1 audit month rows and %2 HCP month rows differed")
                                  .arg(check.AuditMonths)
                                  .arg(check.HcpMonths),
                              e);
    };
    // A repair writes; a check only reads, in one snapshot.
    if (!(repair ? Change(work, error) : Read(work, error)))
        return std::nullopt;
    return check;
}

std::optional<TAuditValues> TSqlStore::AuditValues(QString *error)
{
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    if (!names)
        return std::nullopt;
    TAuditValues values;
    const bool ok = Read(
        [&](TDbConnection &c, QString *e) {
            // A repeated try must not append to what the one before it collected.
            values = {};
            TDbResult r;
            // one row per unit and the facility its audits name: the reference data's
            // names where it knows the unit
            if (!c.Exec(QStringLiteral("SELECT pca_id, facility, MAX(pca) FROM audits GROUP BY pca_id, facility "
                                       "ORDER BY pca_id, facility"),
                        {}, &r, e))
                return false;
            for (int i = 0; i < r.Rows(); ++i) {
                const qint64 id = r.Int(i, 0);
                const QString facility = names->Facility(id, r.Text(i, 1));
                // Units can share a facility, so the name may be there already.
                if (!values.Facilities.contains(facility))
                    values.Facilities << facility;
                // ORDER BY puts the rows of one unit next to each other, so a look at the last
                // entry is enough. An unknown unit 5 sent with North and South adds both
                // facilities but just one unit, under North.
                if (values.Pcas.empty() || values.Pcas.back().Id != id)
                    values.Pcas.push_back({int(id), facility, names->Pca(id, r.Text(i, 2))});
            }
            // The rows came by unit id, so the names need a sort of their own.
            values.Facilities.sort();
            // MAX settles on one of the names sent for an id, so the type is listed once. It shows
            // just where the reference data has no name and the id is not 0.
            if (!c.Exec(QStringLiteral("SELECT hcp_id, MAX(hcp) FROM audit_hcp_figures GROUP BY hcp_id ORDER BY hcp_id"),
                        {}, &r, e))
                return false;
            for (int i = 0; i < r.Rows(); ++i)
                values.HcpTypes.emplace_back(int(r.Int(i, 0)), names->Hcp(r.Int(i, 0), r.Text(i, 1)));
            // MAX(email) is not empty as soon as one audit of the id carries an address; the id is
            // then labelled with MAX(observer) and not with the reference data's name.
            if (!c.Exec(QStringLiteral("SELECT observer_id, MAX(observer), MAX(email) FROM audits GROUP BY observer_id "
                                       "ORDER BY observer_id"),
                        {}, &r, e))
                return false;
            for (int i = 0; i < r.Rows(); ++i)
                values.Observers.emplace_back(int(r.Int(i, 0)), names->Observer(r.Int(i, 0), r.Text(i, 2), r.Text(i, 1)));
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

} // namespace kivo::server
