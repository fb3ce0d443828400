#pragma once
// What the store's files share: error text, UTC time text, bulk inserts, the admin log
// and the filter of the audit list and the reports.
#include "serverdb.h"
#include "serverstore.h"

#include <QDateTime>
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

// "INSERT INTO table (a, b) VALUES ($1, $2), ($3, $4)" for rows rows.
QString MultiRowInsert(const QString &table, const QStringList &columns, int rows);
// Rows of columns.size() values each, by the engine's bulk path or in few statements.
bool InsertRows(TDbConnection &c, const QString &table, const QStringList &columns, const TDbParams &values,
                QString *error);
bool AddAdminLog(TDbConnection &c, const QString &actor, const QString &action, const QString &detail, QString *error);

// The value of a "key=value" line, and the value for key among such lines.
QString LineValue(const QString &line);
std::optional<QString> LookupLine(const QStringList &lines, const QString &key);

// The WHERE clause of a filter over audits a, its values appended to params.
// hcpColumn: the HCP type's column of a joined table (the compliance over
// observations); null: audits with an observation of that type.
bool FilterClause(const TAuditFilter &filter, const char *hcpColumn, TDbParams *params, QString *where,
                  QString *error);

} // namespace kivo::server
