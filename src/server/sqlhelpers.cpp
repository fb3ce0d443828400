// SQL helpers the store's files share.
#include "sqlhelpers.h"

#include <QHash>

#include <mutex>

namespace kivo::server {

// A null error means the caller wants no text, and it is dropped. An empty text wipes what an
// earlier call left there; TSqlStore::FindAudit relies on that.
void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Converts to UTC before formatting, so stored texts sort as their times do: 09:08:07.120 at
// +02:00 ends in "T07:08:07.120Z". An invalid time gives an empty text, which FromUtcText turns
// back into an invalid time.
QString UtcText(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QDateTime FromUtcText(const QString &text)
{
    if (text.isEmpty())
        return {};
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

QString NowUtc() { return UtcText(QDateTime::currentDateTimeUtc()); }

QDateTime WallClockText(const QString &text)
{
    // Day and time are parsed apart: of "2024-03-31T02:30:00.000" left(10) is the day and mid(11)
    // the time after the T. If either does not parse, the result is an invalid QDateTime, not
    // midnight of that day.
    const QDate day = QDate::fromString(text.left(10), Qt::ISODate);
    const QTime time = QTime::fromString(text.mid(11), Qt::ISODateWithMs);
    return day.isValid() && time.isValid() ? QDateTime(day, time, Qt::UTC) : QDateTime();
}

// "INSERT INTO table (a, b) VALUES ($1, $2), ($3, $4)" for rows rows; each text is
// built once per process (a batch of 512 rows is a long text to build per push).
QString MultiRowInsert(const QString &table, const QStringList &columns, int rows)
{
    static std::mutex lock;
    static QHash<QString, QString> built;
    const QString key = table + QLatin1Char(' ') + QString::number(rows) + QLatin1Char(' ') + columns.join(QLatin1Char(','));
    {
        // The lock covers the lookup and the insert, not the building between them. Two threads
        // that miss together both build the text, and the second insert replaces the first with an
        // equal one.
        const std::lock_guard guard(lock);
        const auto found = built.constFind(key);
        if (found != built.constEnd())
            return *found;
    }
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(table, columns.join(QLatin1String(", ")));
    // n runs on across the rows, so placeholders follow the values row by row. rows must be at
    // least 1; with 0 the text would end at VALUES.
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
    // For the 27 columns of observations the bulk path starts at 32 * 27 = 864 values. An empty
    // list stays below the limit, finds no rows for the loop and succeeds without a statement.
    if (c.CanCopy() && values.size() >= CopyFromRows * size_t(columns.size()))
        return c.Copy(table, columns, values, error);
    constexpr int MaxParams = 30000;
    const int width = int(columns.size());
    int batch = 512;
    // 512 rows of 27 columns need 13824 parameters and fit; 60 columns would need 30720 and drop
    // to 256 rows.
    while (batch > 1 && batch * width > MaxParams)
        batch /= 2;
    // values must hold whole rows and columns must not be empty: the division drops a remainder,
    // and width is its divisor.
    const int rows = int(values.size()) / width;
    for (int first = 0; first < rows;) {
        // The batch shrinks towards the end and does not grow again: 700 rows go as 512, 128, 32,
        // 16, 8 and 4. When one fails, the earlier ones have already run, so the caller's
        // transaction has to undo them.
        while (batch > rows - first)
            batch /= 2;
        const TDbParams part(values.begin() + first * width, values.begin() + (first + batch) * width);
        if (!c.Exec(MultiRowInsert(table, columns, batch), part, nullptr, error))
            return false;
        first += batch;
    }
    return true;
}

namespace {
thread_local QString currentRequest;
}

// Keeps the id it replaces and gives it back at the end, so scopes can nest. currentRequest
// belongs to the thread: a scope must end on the thread that opened it, innermost first.
TRequestScope::TRequestScope(const QString &request) : FOuter(currentRequest) { currentRequest = request; }

TRequestScope::~TRequestScope() { currentRequest = FOuter; }

// Writes through the caller's connection, so the line commits or rolls back with the change it
// describes. Outside a TRequestScope the request id is empty.
bool AddAdminLog(TDbConnection &c, const QString &actor, const QString &action, const QString &detail, QString *error)
{
    return c.Exec(QStringLiteral("INSERT INTO admin_log (time, actor, action, detail, request_id) VALUES ($1, $2, $3, "
                                 "$4, $5)"),
                  {NowUtc(), actor, action, detail, currentRequest}, nullptr, error);
}

// Takes all after the first '=', so "7=Ward A=B" gives "Ward A=B"; a line without '=' gives an
// empty text.
QString LineValue(const QString &line) { return line.section(QLatin1Char('='), 1); }

QString MomentName(const TReferenceData &reference, int m)
{
    static const char *const Usual[] = {"Before patient contact", "Before aseptic procedure",
                                        "After body fluid exposure", "After patient contact",
                                        "After touching patient surroundings"};
    if (m >= 1 && m <= reference.Moments.size())
        return LineValue(reference.Moments[m - 1]);
    return m >= 1 && m <= 5 ? QString::fromLatin1(Usual[m - 1]) : QString();
}

// The value for key among "key=value" lines, or nothing.
std::optional<QString> LookupLine(const QStringList &lines, const QString &key)
{
    for (const QString &line : lines)
        if (line.section(QLatin1Char('='), 0, 0) == key)
            return LineValue(line);
    return std::nullopt;
}

QString TReferenceNames::Facility(qint64 pcaId, const QString &sent) const
{
    const auto found = Pcas.constFind(pcaId);
    return found != Pcas.constEnd() ? found->first : sent;
}

QString TReferenceNames::Pca(qint64 pcaId, const QString &sent) const
{
    const auto found = Pcas.constFind(pcaId);
    return found != Pcas.constEnd() ? found->second : sent;
}

QString TReferenceNames::Observer(qint64 observerId, const QString &email, const QString &sent) const
{
    if (!email.isEmpty())
        return sent;
    return Observers.value(observerId, sent);
}

QString TReferenceNames::Hcp(qint64 hcpId, const QString &sent) const
{
    if (hcpId == 0)
        return NoHcpTypeLabel();
    return HcpTypes.value(hcpId, sent);
}

void TReferenceNames::Name(TStoredAudit &audit) const
{
    audit.Facility = Facility(audit.PcaId, audit.Facility);
    audit.Pca = Pca(audit.PcaId, audit.Pca);
    audit.Observer = Observer(audit.ObserverId, audit.Email, audit.Observer);
}

QString NoHcpTypeLabel() { return QStringLiteral("(no HCP type chosen)"); }

bool FilterClause(const TAuditFilter &filter, const char *hcpColumn, TDbParams *params, QString *where,
                  QString *error, const TReferenceNames *names)
{
    QStringList terms;
    auto add = [&](const QString &term, TDbValue value) {
        // The value goes in first, so params->size() is already its placeholder's number: with two
        // values there before, "$?" becomes "$3". A caller may therefore pass params that hold
        // values and append more afterwards.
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
    // created_day is yyyy-MM-dd text, so comparing texts compares days; both ends are included.
    if (filter.From.isValid())
        add(QStringLiteral("a.created_day >= $?"), filter.From.toString(Qt::ISODate));
    if (filter.To.isValid())
        add(QStringLiteral("a.created_day <= $?"), filter.To.toString(Qt::ISODate));
    if (!filter.Facility.isEmpty()) {
        QStringList inFacility, known;
        if (names)
            for (auto i = names->Pcas.constBegin(); i != names->Pcas.constEnd(); ++i) {
                known << QString::number(i.key());
                if (i->first == filter.Facility)
                    inFacility << QString::number(i.key());
            }
        // ids are numbers the reference data holds, never text from a request
        QString term = QStringLiteral("a.facility = $?");
        if (!known.isEmpty())
            term = QStringLiteral("(a.pca_id NOT IN (%1) AND a.facility = $?)").arg(known.join(QLatin1Char(',')));
        // With unit 3 in North, unit 4 in South and a filter on North the term is (a.pca_id IN (3)
        // OR (a.pca_id NOT IN (3,4) AND a.facility = $1)). A unit the reference data places
        // elsewhere does not match by the name its device sent.
        if (!inFacility.isEmpty())
            term = QStringLiteral("(a.pca_id IN (%1) OR %2)").arg(inFacility.join(QLatin1Char(',')), term);
        add(term, filter.Facility);
    }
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
        // EXISTS, unlike a join, cannot repeat an audit, so counts and pages over audits stay
        // right.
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

} // namespace kivo::server
