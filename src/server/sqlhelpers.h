#pragma once
// What the store's files share: error text, UTC time text, bulk inserts, the admin log
// and the filter of the audit list and the reports.
#include "serverdb.h"
#include "serverstore.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kivo::server {

using TWork = std::function<bool(TDbConnection &, QString *)>;

void SetError(QString *error, const QString &text);
QString UtcText(const QDateTime &time);
QDateTime FromUtcText(const QString &text);
QString NowUtc();
// A device's stored wall-clock time ("yyyy-MM-ddTHH:mm:ss.zzz", no zone) as a QDateTime
// of spec UTC, so the server's own zone never shifts it or finds it in a gap.
QDateTime WallClockText(const QString &text);

// "INSERT INTO table (a, b) VALUES ($1, $2), ($3, $4)" for rows rows.
QString MultiRowInsert(const QString &table, const QStringList &columns, int rows);
// Rows of columns.size() values each, by the engine's bulk path or in few statements.
bool InsertRows(TDbConnection &c, const QString &table, const QStringList &columns, const TDbParams &values,
                QString *error);
// A line of the admin log, with the id of the request this thread is making (TRequestScope).
bool AddAdminLog(TDbConnection &c, const QString &actor, const QString &action, const QString &detail, QString *error);

// While it lives, admin log lines written on this thread carry this request's id.
class TRequestScope {
public:
    explicit TRequestScope(const QString &request);
    ~TRequestScope();
    TRequestScope(const TRequestScope &) = delete;
    TRequestScope &operator=(const TRequestScope &) = delete;

private:
    QString FOuter;
};

// The value of a "key=value" line, and the value for key among such lines.
QString LineValue(const QString &line);
std::optional<QString> LookupLine(const QStringList &lines, const QString &key);
// Moment m's (1..5) name: the reference data's [Moments] line, else its usual name.
QString MomentName(const TReferenceData &reference, int m);

// The names reports give by id, from the reference data: a name only a payload carries
// is used only for an id the reference data does not know, so one push cannot relabel
// a unit, an observer or an HCP type in every report.
struct TReferenceNames {
    QHash<qint64, std::pair<QString, QString>> Pcas; // id: facility, area
    QHash<qint64, QString> Observers;
    QHash<qint64, QString> HcpTypes;

    // The facility of an audit of unit pcaId that the device named sent.
    QString Facility(qint64 pcaId, const QString &sent) const;
    QString Pca(qint64 pcaId, const QString &sent) const;
    // Hosted audits (email not empty) are named by their address, as the device shows them.
    QString Observer(qint64 observerId, const QString &email, const QString &sent) const;
    QString Hcp(qint64 hcpId, const QString &sent) const;
    void Name(TStoredAudit &audit) const;
};

// What a group without an HCP type chosen is called.
QString NoHcpTypeLabel();

// The WHERE clause of a filter over audits a, its values appended to params.
// hcpColumn: the HCP type's column of a joined table (the compliance over
// observations); null: audits with an observation of that type. A facility is the
// reference data's facility of the audit's unit (names, when given), else the one sent.
bool FilterClause(const TAuditFilter &filter, const char *hcpColumn, TDbParams *params, QString *where,
                  QString *error, const TReferenceNames *names = nullptr);

} // namespace kivo::server
