#pragma once
// A compliance breakdown summed straight from a server store's observation rows: the
// answer every summary the store keeps must give. For programs that link kivoserver.
#include "server/serverdb.h"
#include "server/serverstore.h"

#include <QStringList>
#include <map>
#include <optional>
#include <utility>

namespace kivo::test {

// key -> (pass, total), keys as TServerStore::Compliance gives them; moments without
// observations are left out, as the store leaves them out. The store computes an
// audit's figures from these same rows, so its breakdowns over audits equal these.
using TObservationSums = std::map<QString, std::pair<qint64, qint64>>;

inline std::optional<TObservationSums> ObservationSums(server::TDatabase &db, server::TGroup group,
                                                       const server::TAuditFilter &f, QString *error)
{
    using namespace kivo::server;
    TDbParams params;
    QStringList terms;
    auto add = [&](const QString &term, TDbValue value) {
        params.push_back(std::move(value));
        terms << term.arg(params.size());
    };
    if (f.From.isValid())
        add(QStringLiteral("a.created_day >= $%1"), f.From.toString(Qt::ISODate));
    if (f.To.isValid())
        add(QStringLiteral("a.created_day <= $%1"), f.To.toString(Qt::ISODate));
    if (!f.Facility.isEmpty())
        add(QStringLiteral("a.facility = $%1"), f.Facility);
    for (const auto &[text, column] : {std::pair{f.Pca, "a.pca_id"}, {f.Observer, "a.observer_id"},
                                       {f.Hcp, "o.hcp_id"}, {f.Method, "a.moment_method"}})
        if (!text.isEmpty())
            add(QLatin1String(column) + QStringLiteral(" = $%1"), text.toLongLong());
    // an audit without observations still makes its group (0 of 0) when the
    // breakdown is over audits
    const bool overAudits = group != TGroup::Hcp && group != TGroup::Moment && f.Hcp.isEmpty();
    const QString from = (overAudits ? QStringLiteral(" FROM audits a LEFT JOIN observations o ON o.audit_id = a.id")
                                     : QStringLiteral(" FROM observations o JOIN audits a ON a.id = o.audit_id"))
                         + (terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(" AND "));
    QString sql;
    if (group == TGroup::Moment) {
        QStringList sums;
        for (int m = 1; m <= 5; ++m)
            sums << QStringLiteral("SUM(CASE WHEN o.state%1 = 2 THEN 1 ELSE 0 END), "
                                   "SUM(CASE WHEN o.state%1 <> 0 THEN 1 ELSE 0 END)")
                        .arg(m);
        sql = QStringLiteral("SELECT ") + sums.join(", ") + from;
    } else {
        const char *const keys[] = {"a.facility", "a.pca_id", "o.hcp_id", "", "a.observer_id", "a.created_week",
                                    "a.created_month"};
        const QString key = QLatin1String(keys[int(group)]);
        sql = QStringLiteral("SELECT %1, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(o.audit_id)").arg(key) + from
              + QStringLiteral(" GROUP BY %1").arg(key);
    }
    TDbResult r;
    if (!db.Single([&](TDbConnection &c, QString *e) { return c.Exec(sql, params, &r, e); }, error))
        return std::nullopt;
    TObservationSums sums;
    if (group == TGroup::Moment) {
        for (int m = 1; m <= 5; ++m)
            if (!r.IsNull(0, 2 * m - 1) && r.Int(0, 2 * m - 1) > 0)
                sums[QString::number(m)] = {r.Int(0, 2 * m - 2), r.Int(0, 2 * m - 1)};
        return sums;
    }
    for (int i = 0; i < r.Rows(); ++i)
        sums[r.Text(i, 0)] = {r.Int(i, 1), r.Int(i, 2)};
    return sums;
}

// What the store's breakdown gave, in the same form.
inline TObservationSums SumsOf(const std::vector<server::TComplianceRow> &rows)
{
    TObservationSums sums;
    for (const server::TComplianceRow &row : rows)
        sums[row.Key] = {row.Pass, row.Total};
    return sums;
}

} // namespace kivo::test
