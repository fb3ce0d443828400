/*
 * Turns counts of passed and observed opportunities into a rate with its Wilson interval, judges
 * it and words it for display. Proportion comes first: the comparisons and EvidenceText take its
 * result and rely on its clamped counts, where a Total of 0 means nothing was observed. The
 * functions share no state, and where there is nothing to compare they give an empty result rather
 * than a zero.
 */
#include "reporting/proportion.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kivo {

TProportion Proportion(qint64 pass, qint64 total, double z)
{
    TProportion p;
    // Clamped so that the rate stays in 0..1 and the square root below gets no negative value: 12
    // of 10 counts as 10 of 10.
    p.Pass = std::clamp<qint64>(pass, 0, std::max<qint64>(total, 0));
    p.Total = std::max<qint64>(total, 0);
    if (p.Total == 0)
        return p;
    const double n = double(p.Total);
    const double rate = double(p.Pass) / n;
    const double z2 = z * z;
    const double denominator = 1 + z2 / n;
    const double centre = (rate + z2 / (2 * n)) / denominator;
    // For 87 of 100 the centre is about 0.856 and half about 0.066, so the interval is 0.790 to
    // 0.922, not symmetric around 0.87.
    const double half = z / denominator * std::sqrt(rate * (1 - rate) / n + z2 / (4 * n * n));
    p.Rate = rate;
    // exact at the ends: 0 of n has no lower bound above 0, n of n no upper below 1
    p.Lower = p.Pass == 0 ? 0.0 : std::max(0.0, centre - half);
    p.Upper = p.Pass == p.Total ? 1.0 : std::min(1.0, centre + half);
    return p;
}

TBenchmarkStatus CompareWithBenchmark(const TProportion &p, std::optional<double> benchmarkPercent, qint64 minimum)
{
    if (!p.Observed() || !benchmarkPercent)
        return TBenchmarkStatus::None;
    if (p.Total < minimum)
        return TBenchmarkStatus::TooFew;
    const double benchmark = *benchmarkPercent / 100.0;
    // Strict on both sides: a bound equal to the benchmark is not distinguishable. At 0.790 to
    // 0.922, a benchmark of 95 gives below, 75 above and 90 neither.
    if (p.Upper < benchmark)
        return TBenchmarkStatus::Below;
    if (p.Lower > benchmark)
        return TBenchmarkStatus::Above;
    return TBenchmarkStatus::NotDistinguishable;
}

QString BenchmarkStatusName(TBenchmarkStatus status)
{
    switch (status) {
    case TBenchmarkStatus::TooFew: return QStringLiteral("too few");
    case TBenchmarkStatus::Below: return QStringLiteral("below");
    case TBenchmarkStatus::Above: return QStringLiteral("above");
    case TBenchmarkStatus::NotDistinguishable: return QStringLiteral("not distinguishable");
    case TBenchmarkStatus::None: break;
    }
    return QString();
}

QString CountText(qint64 n) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(n); }

QString WholePercentText(double share) { return QString::number(std::floor(100 * share + 0.5), 'f', 0); }

QString EvidenceText(const TProportion &p, qint64 minimum)
{
    const auto whole = WholePercentText;
    if (!p.Observed())
        return QStringLiteral("–");
    if (p.Total < minimum)
        return QStringLiteral("too few observations (n = %1 of %2)").arg(CountText(p.Total), CountText(minimum));
    return QStringLiteral("%1 % (%2–%3 %, n = %4)").arg(whole(p.Rate), whole(p.Lower), whole(p.Upper), CountText(p.Total));
}

std::optional<TChange> CompareProportions(const TProportion &earlier, const TProportion &later)
{
    if (!earlier.Observed() || !later.Observed())
        return std::nullopt;
    TChange change;
    change.Difference = later.Rate - earlier.Rate;
    const double pooled = double(earlier.Pass + later.Pass) / double(earlier.Total + later.Total);
    // From 50 of 100 to 65 of 100 the pooled rate is 0.575 and se about 0.070, so Z is about 2.15
    // and the change is significant.
    const double se = std::sqrt(pooled * (1 - pooled) * (1.0 / double(earlier.Total) + 1.0 / double(later.Total)));
    // all passed or all failed in both: no difference the test could see
    if (se == 0)
        return change;
    change.Z = change.Difference / se;
    change.Significant = std::abs(change.Z) > Z95;
    return change;
}

qint64 OpportunitiesForPrecision(double p, double margin, double z)
{
    if (margin <= 0)
        return 0;
    if (p <= 0 || p >= 1)
        p = 0.5;
    // The small subtraction keeps a floating-point excess from lifting an exact whole number to
    // the next. At p 0.5 and margin 0.05, 384.15 becomes 385.
    return qint64(std::ceil(z * z * p * (1 - p) / (margin * margin) - 1e-9));
}

std::optional<double> Median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    // Sorts only as far as needed: nothing before middle is larger than it. For 4, 1, 3, 2 middle
    // holds 3, the lower half's largest is 2, and the median is 2.5.
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 != 0)
        return *middle;
    // the other middle value is the largest of the lower half
    return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

} // namespace kivo
