/*
 * Adds up pass and total counts and works out percentage and text from the sums on demand, so no
 * rounded figure is stored.
 */
#include "model/kivocompliancesum.h"

#include "model/kivoobjectunit.h"

#include <cmath>

namespace kivo {

void TComplianceSum::Add(const ComplianceSubRecord &record)
{
    Pass += record.Pass;
    Total += record.Total;
}

long long TComplianceSum::Percentage() const
{
    if (Total <= 0)
        return 0;
    // 5 of 8 is 62.5 and gives 62.
    return static_cast<long long>(std::nearbyint(double(Pass) / double(Total) * 100.0));
}

QString TComplianceSum::Text() const
{
    return Total > 0 ? QString::number(Percentage()) + QStringLiteral(" %") : QStringLiteral("n/a");
}

} // namespace kivo
