#pragma once
// Compliance as a proportion with its evidence: opportunities passed over opportunities
// observed, the 95 % Wilson score interval, the comparison with a benchmark, the
// change between two periods, the sample a precision needs and the median of measured
// durations. One place for these rules, so that the server, its exports and kivo-cli
// cannot differ.
#include <QString>

#include <optional>
#include <vector>

namespace kivo {

// The normal quantile of a two-sided 95 % interval.
inline constexpr double Z95 = 1.959963984540054;

struct TProportion {
    qint64 Pass = 0;
    qint64 Total = 0; // n, the opportunities observed
    // As shares of 1; all three 0 when nothing was observed (Total 0).
    double Rate = 0;
    double Lower = 0;
    double Upper = 0;
    bool Observed() const { return Total > 0; }
};

// pass of total with its Wilson score interval: it never leaves 0..1 and stays
// sensible at 0 of n and n of n, unlike the normal approximation.
TProportion Proportion(qint64 pass, qint64 total, double z = Z95);

enum class TBenchmarkStatus {
    None,              // no benchmark, or nothing observed
    TooFew,            // fewer opportunities than the minimum: no judgement
    Below,             // the whole interval lies under the benchmark
    Above,             // the whole interval lies over it
    NotDistinguishable // the interval holds it
};

// benchmarkPercent on the page's scale (87.5 for 87.5 %); minimum: the opportunities a
// rate needs before it is judged.
TBenchmarkStatus CompareWithBenchmark(const TProportion &p, std::optional<double> benchmarkPercent, qint64 minimum);
// "below", "above", "not distinguishable", "too few" or "" (none).
QString BenchmarkStatusName(TBenchmarkStatus status);

// A count as the pages show it: "305,640".
QString CountText(qint64 n);
// A share of 1 as a whole percent ("87"), halves up as the pages' Math.round.
QString WholePercentText(double share);
// A rate with its evidence as the pages word it: "87 % (79–92 %, n = 100)", whole
// percents rounded halves up; "–" when nothing was observed; under the minimum "too few
// observations (n = 12 of 30)".
QString EvidenceText(const TProportion &p, qint64 minimum);

// The change from an earlier proportion to a later one, by the two-proportion z-test
// with a pooled rate; significant at the 5 % level (|z| > 1.96).
struct TChange {
    double Difference = 0; // later - earlier, shares of 1
    double Z = 0;
    bool Significant = false;
};
std::optional<TChange> CompareProportions(const TProportion &earlier, const TProportion &later);

// The opportunities that give an interval of plus or minus margin (shares of 1) at rate
// p: n = z^2 p (1 - p) / margin^2, rounded up; at p 0 or 1 the worst case p = 0.5.
qint64 OpportunitiesForPrecision(double p, double margin, double z = Z95);

// The median of values (the mean of the middle two for an even count); none for none.
std::optional<double> Median(std::vector<double> values);

} // namespace kivo
