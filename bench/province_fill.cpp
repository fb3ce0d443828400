// A province's ten years of audits in a PostgreSQL store, and the compliance report
// over them. Fills the store through the store's own push path (StoreAudit with parsed
// payloads, several threads), then times every breakdown of GET /api/compliance and
// the audit list over the whole ten years, one year and narrowed views, or checks
// every breakdown against sums over the observation rows.
//
//   province_fill [--audits N] [--database URL] [--threads N] [--seed N] [--years N] [--resume]
//                 [--fill-only | --measure-only] [--check] [--runs N]
//
// Without --database a throw-away cluster is started ($KIVO_TEST_PG_URL when set) and
// a fresh schema in it is filled, measured and dropped. The province: 60 facilities,
// 500 units (each in one facility), 300 observers (each working in a few units of one
// facility), 15 HCP types, the three moment methods (a facility's choice, with some
// exceptions), 2017 to 2026 with fewer audits at weekends, in summer and at Christmas;
// compliance varies by unit, HCP type, moment and season and improves year by year.
// Each audit is made from its number and the seed alone, so a fill can go on where an
// interrupted one stopped (--resume) and a store refilled with the same seed is the same.
// --years N puts the audits into the last N of the ten years only: a year of a larger
// province, as dense as its ten years would be with N/10 of the audits.
#include "pgcluster.h"

#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "server/serverdb.h"
#include "server/serverstore.h"
#include "server/compliancereport.h"
#include "server/trendapi.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "support/observationsums.h"
#include "support/testaudits.h"
#include "support/testdatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace kivo;
using namespace kivo::server;

namespace {

constexpr int Facilities = 60;
constexpr int Units = 500;
constexpr int Observers = 300;
constexpr int FirstUnitId = 1001;
constexpr int FirstObserverId = 2001;
constexpr int FirstYear = 2017;
constexpr int Years = 10;
// Pre-built payloads: compliance levels from LowestLevel to HighestLevel, a few of each.
constexpr int Levels = 16;
constexpr int Variants = 6;
constexpr double LowestLevel = 0.25;
constexpr double HighestLevel = 0.98;

const char *const HcpNames[] = {"Nurse", "Physician", "Resident", "Student nurse", "Medical student",
                                "Physiotherapist", "Occupational therapist", "Respiratory therapist", "Pharmacist",
                                "Phlebotomist", "Radiographer", "Cleaner", "Porter", "Dietitian", "Other"};
constexpr int HcpTypes = int(std::size(HcpNames));
// How often each type is observed, and how its compliance differs from the unit's.
constexpr double HcpWeight[HcpTypes] = {40, 14, 8, 6, 4, 4, 3, 3, 2, 3, 2, 4, 3, 2, 2};
constexpr double HcpBias[HcpTypes] = {0.04, -0.08, -0.05, 0.05, 0.0, 0.02, 0.03, 0.01, 0.06, -0.02, -0.03, -0.12,
                                      -0.10, 0.02, -0.06};
// Before patient contact is missed most, after body fluid exposure least.
constexpr double MomentWeight[5] = {30, 8, 8, 32, 22};
constexpr double MomentBias[5] = {-0.08, 0.02, 0.10, 0.06, -0.04};

struct TOptions {
    qint64 Audits = 100000;
    QString Database;
    int Threads = 2;
    quint64 Seed = 1;
    bool Resume = false;
    bool FillOnly = false;
    bool MeasureOnly = false;
    bool Check = false;
    int Runs = 3;
    int Span = Years; // --years
};

[[noreturn]] void Fail(const QString &what)
{
    fprintf(stderr, "province_fill: %s\n", qPrintable(what));
    exit(1);
}

void Check(bool ok, const QString &what)
{
    if (!ok)
        Fail(what);
}

TOptions ParseOptions(const QStringList &args)
{
    TOptions o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        auto value = [&]() {
            if (i + 1 >= args.size())
                Fail(a + QStringLiteral(" needs a value"));
            return args[++i];
        };
        auto number = [&](qint64 least) {
            bool ok = false;
            const qint64 n = value().toLongLong(&ok);
            if (!ok || n < least)
                Fail(QStringLiteral("%1 wants a number of at least %2").arg(a).arg(least));
            return n;
        };
        if (a == "--audits")
            o.Audits = number(1);
        else if (a == "--database")
            o.Database = value();
        else if (a == "--threads")
            o.Threads = int(std::min<qint64>(number(1), 64));
        else if (a == "--seed")
            o.Seed = quint64(number(0));
        else if (a == "--years")
            o.Span = int(std::min<qint64>(number(1), Years));
        else if (a == "--runs")
            o.Runs = int(std::min<qint64>(number(1), 100));
        else if (a == "--resume")
            o.Resume = true;
        else if (a == "--fill-only")
            o.FillOnly = true;
        else if (a == "--measure-only")
            o.MeasureOnly = true;
        else if (a == "--check")
            o.Check = true;
        else
            Fail(QStringLiteral("unknown option %1 (--audits N, --database URL, --threads N, --seed N, --years N, --resume, "
                                "--fill-only, --measure-only, --check, --runs N)")
                     .arg(a));
    }
    if (o.FillOnly && (o.MeasureOnly || o.Check))
        Fail(QStringLiteral("--fill-only does not go with --measure-only or --check"));
    return o;
}

// ---- the province ----

struct TUnit {
    int Id = 0;
    int Facility = 0;
    double Effect = 0; // added to the province's compliance
};

struct TObserver {
    int Id = 0;
    std::vector<int> Units; // indexes into Units
    double Activity = 1;
};

struct TProvince {
    std::vector<TUnit> Units;
    std::vector<int> FacilityMethod; // per facility
    std::vector<TObserver> Observers;
    std::vector<double> ObserverCumulative; // activity, for a weighted pick
    std::vector<double> DayCumulative;      // how likely each day is, for a weighted pick
    int FirstAuditYear = FirstYear; // the last years of the ten only, with --years
    double FirstDay = 0;

    static QString FacilityName(int f) { return QStringLiteral("Hospital %1").arg(f + 1, 2, 10, QLatin1Char('0')); }
    static QString UnitName(int u) { return QStringLiteral("Unit %1").arg(FirstUnitId + u); }
};

TProvince MakeProvince(quint64 seed, int years)
{
    std::mt19937_64 rng(seed);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    TProvince p;
    // facilities of very different sizes: every one has a unit, the rest go by size
    std::vector<double> size(Facilities);
    for (double &s : size)
        s = std::pow(uniform(1, 3), 2);
    std::discrete_distribution<int> pickFacility(size.begin(), size.end());
    std::normal_distribution<double> unitEffect(0, 0.08);
    for (int u = 0; u < Units; ++u)
        p.Units.push_back({FirstUnitId + u, u < Facilities ? u : pickFacility(rng), unitEffect(rng)});
    std::discrete_distribution<int> pickMethod({6, 3, 1});
    for (int f = 0; f < Facilities; ++f)
        p.FacilityMethod.push_back(pickMethod(rng));
    std::vector<std::vector<int>> unitsOf(Facilities);
    for (int u = 0; u < Units; ++u)
        unitsOf[p.Units[u].Facility].push_back(u);
    double cumulative = 0;
    for (int o = 0; o < Observers; ++o) {
        TObserver observer;
        observer.Id = FirstObserverId + o;
        const std::vector<int> &home = unitsOf[pickFacility(rng)];
        const int count = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int k = 0; k < count; ++k) {
            const int u = home[std::uniform_int_distribution<size_t>(0, home.size() - 1)(rng)];
            if (std::find(observer.Units.begin(), observer.Units.end(), u) == observer.Units.end())
                observer.Units.push_back(u);
        }
        observer.Activity = uniform(0.3, 2.0);
        cumulative += observer.Activity;
        p.ObserverCumulative.push_back(cumulative);
        p.Observers.push_back(std::move(observer));
    }
    p.FirstAuditYear = FirstYear + Years - years;
    p.FirstDay = EncodeDateTime(p.FirstAuditYear, 1, 1);
    const QDate first(p.FirstAuditYear, 1, 1);
    cumulative = 0;
    for (QDate d = first; d.year() < FirstYear + Years; d = d.addDays(1)) {
        double w = d.dayOfWeek() >= 6 ? 0.2 : (d.dayOfWeek() == 1 ? 0.9 : 1.0);
        if (d.month() == 7 || d.month() == 8)
            w *= 0.6;
        if (d.month() == 12 && d.day() >= 20)
            w *= 0.3;
        cumulative += w;
        p.DayCumulative.push_back(cumulative);
    }
    return p;
}

QString ReferenceIni(const TProvince &p)
{
    QString ini = QStringLiteral("[PCA]\r\n");
    for (int u = 0; u < Units; ++u)
        ini += QStringLiteral("%1=%2|%3\r\n").arg(p.Units[u].Id).arg(TProvince::FacilityName(p.Units[u].Facility),
                                                                        TProvince::UnitName(u));
    ini += QStringLiteral("[Auditors]\r\n");
    for (const TObserver &o : p.Observers)
        ini += QStringLiteral("%1=Observer %1\r\n").arg(o.Id);
    ini += QStringLiteral("[HCP Types]\r\n");
    for (int h = 0; h < HcpTypes; ++h)
        ini += QStringLiteral("%1=%2\r\n").arg(h + 1).arg(QLatin1String(HcpNames[h]));
    ini += QStringLiteral("[BENCHMARKS]\r\n");
    for (const TUnit &u : p.Units)
        ini += QStringLiteral("%1=75\r\n").arg(u.Id);
    return ini;
}

TReferenceData ShapeReference()
{
    TReferenceData reference;
    for (int h = 0; h < HcpTypes; ++h)
        reference.HCPTypes << QStringLiteral("%1=%2").arg(h + 1).arg(QLatin1String(HcpNames[h]));
    return reference;
}

double Clamp(double v) { return std::clamp(v, 0.02, 0.99); }

// The payload texts: Levels x Variants audits of 120 to 160 observations, every group
// with an HCP type, each row one or two moments, passing with the level's compliance
// moved by the type's and the moment's bias.
QStringList MakeShapeTexts(quint64 seed)
{
    QTemporaryDir dir;
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const TReferenceData reference = ShapeReference();
    std::mt19937_64 rng(seed ^ 0x5eed5eedULL);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    std::discrete_distribution<int> pickType(std::begin(HcpWeight), std::end(HcpWeight));
    std::discrete_distribution<int> pickMoment(std::begin(MomentWeight), std::end(MomentWeight));
    QStringList texts;
    for (int level = 0; level < Levels; ++level)
        for (int variant = 0; variant < Variants; ++variant) {
            const double q = LowestLevel + (HighestLevel - LowestLevel) * level / (Levels - 1);
            TAuditObj audit(reference);
            audit.SetFileName(QStringLiteral("shape%1-%2").arg(level).arg(variant));
            audit.SetAuditor(FirstObserverId);
            audit.SetPatientCareArea(FirstUnitId);
            audit.SetFacilityName(TProvince::FacilityName(0));
            audit.SetPatientCareName(TProvince::UnitName(0));
            audit.SetDate(EncodeDateTime(FirstYear, 1, 2));
            audit.SetTime(0.4);
            audit.SetCommentUnlogged(QStringLiteral("Morning round"));
            const int rows = std::uniform_int_distribution<int>(120, MAXPAGES * OBSERVATIONSPERPAGE)(rng);
            int type = 0;
            for (int n = 0; n < rows; ++n) {
                const int page = n / OBSERVATIONSPERPAGE + 1, item = n % OBSERVATIONSPERPAGE + 1;
                TAuditRecord r;
                if ((item - 1) % 4 == 0) {
                    type = pickType(rng);
                    r.HCP = type + 1;
                    r.HCPLetter = INITIALHCPLETTER + std::uniform_int_distribution<int>(0, 23)(rng);
                }
                bool *moments[5] = {&r.BefPat, &r.BefAsp, &r.AftBfl, &r.AftPat, &r.AftTps};
                const int m = pickMoment(rng);
                *moments[m] = true;
                double bias = MomentBias[m];
                if (chance(0.15)) { // a second moment in the same opportunity
                    const int m2 = pickMoment(rng);
                    *moments[m2] = true;
                    bias = std::min(bias, MomentBias[m2]);
                }
                if (chance(Clamp(q + HcpBias[type] + bias))) {
                    (chance(0.8) ? r.Rub : r.Wash) = true;
                    if (chance(0.5)) {
                        r.TimerStart = audit.Date() + audit.Time() + n * OneSecond * 40;
                        r.TimerEnd = r.TimerStart + std::uniform_int_distribution<int>(8, 40)(rng) * OneSecond;
                    }
                }
                r.Gloves = chance(0.1);
                if (chance(0.05))
                    r.Notes = QStringLiteral("Interrupted by a call");
                audit.SetRecord(page, item, r);
            }
            QFile file(ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor));
            Check(file.open(QIODevice::ReadOnly), QStringLiteral("the shape's payload could not be read"));
            texts << FromCp1252(file.readAll());
        }
    QDir::setCurrent(old);
    return texts;
}

struct TShape {
    TParsedSyncPayload Parsed;
    const QString *Text = nullptr;
};

// Audit number i of the province, as a header over one of the shapes; shapeShift
// picks another shape for the same audit (a replacing push).
void MakeAudit(const TProvince &p, quint64 seed, qint64 i, std::vector<TShape> &shapes, int shapeShift,
               TShape **shape)
{
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + quint64(i));
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    const double pick = uniform(0, p.ObserverCumulative.back());
    const TObserver &observer = p.Observers[std::upper_bound(p.ObserverCumulative.begin(), p.ObserverCumulative.end(),
                                                             pick)
                                            - p.ObserverCumulative.begin()];
    const TUnit &unit = p.Units[observer.Units[std::uniform_int_distribution<size_t>(0, observer.Units.size() - 1)(rng)]];
    const double dayPick = uniform(0, p.DayCumulative.back());
    const int day = int(std::upper_bound(p.DayCumulative.begin(), p.DayCumulative.end(), dayPick)
                        - p.DayCumulative.begin());
    const QDate date = QDate(p.FirstAuditYear, 1, 1).addDays(day);
    const int method = uniform(0, 1) < 0.9 ? p.FacilityMethod[unit.Facility] : int(uniform(0, 3));
    // better every year, worse in the winter months, a unit's own level, and chance
    const double winter = (date.month() <= 2 || date.month() == 12) ? -0.04 : 0.0;
    const double q = 0.55 + 0.025 * (date.year() - FirstYear) + winter + unit.Effect
                     + std::normal_distribution<double>(0, 0.05)(rng);
    const int level = std::clamp(int(std::lround((q - LowestLevel) / (HighestLevel - LowestLevel) * (Levels - 1))), 0,
                                 Levels - 1);
    const int variant = std::uniform_int_distribution<int>(0, Variants - 1)(rng);
    TShape &s = shapes[(level * Variants + variant + shapeShift) % shapes.size()];
    TAuditObj &a = *s.Parsed.Audit;
    a.SetFileName(QStringLiteral("Province %1").arg(i));
    a.SetDate(p.FirstDay + day);
    a.SetTime(std::clamp(uniform(7, 19) + uniform(-1, 1), 6.0, 21.0) / 24.0);
    a.SetAuditor(observer.Id);
    a.SetPatientCareArea(unit.Id);
    a.SetFacility(unit.Facility + 1);
    a.SetFacilityName(TProvince::FacilityName(unit.Facility));
    a.SetPatientCareName(TProvince::UnitName(unit.Id - FirstUnitId));
    a.SetMomentMethod(TMomentMethod(method));
    // its own first tap, as a device logs it
    a.Transactions().Clear();
    kivo::test::LogFirstAction(a, a.Date() + a.Time() + double(i % 60 + 1) / 86400.0);
    *shape = &s;
}

std::vector<TShape> ParseShapes(const QStringList &texts, const TReferenceData &reference)
{
    std::vector<TShape> shapes;
    for (const QString &text : texts) {
        TShape s;
        s.Parsed = ParseSyncPayload(text, reference);
        Check(s.Parsed.Loaded, s.Parsed.Error);
        s.Text = &text;
        shapes.push_back(std::move(s));
    }
    return shapes;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Pushes audits first..count-1 (every step-th, each with shapeShift) from threads
// threads; progress on stdout.
void Push(TServerStore &store, const TProvince &p, const TOptions &o, const QStringList &texts,
          const TReferenceData &reference, qint64 first, qint64 count, qint64 step, int shapeShift,
          std::optional<TStoreOutcome> expected)
{
    std::atomic<qint64> next{first}, done{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    QString firstError;
    const auto start = std::chrono::steady_clock::now();
    auto worker = [&]() {
        std::vector<TShape> shapes = ParseShapes(texts, reference);
        const TPushContext context{QStringLiteral("province"), QStringLiteral("127.0.0.1"),
                                   QDateTime::currentDateTimeUtc()};
        for (qint64 i; !failed && (i = next.fetch_add(step)) < count;) {
            TShape *s = nullptr;
            MakeAudit(p, o.Seed, i, shapes, shapeShift, &s);
            QString error;
            TStoreOutcome outcome{};
            if (!store.StoreAudit(s->Parsed, *s->Text, context, &outcome, &error)
                || (expected && outcome != *expected)) {
                const std::lock_guard guard(errorLock);
                if (!failed)
                    firstError = error.isEmpty() ? QStringLiteral("audit %1 was not %2").arg(i).arg(
                                                       expected == TStoreOutcome::Stored ? "new" : "replaced")
                                                 : error;
                failed = true;
            }
            ++done;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < o.Threads; ++t)
        threads.emplace_back(worker);
    const qint64 total = (count - first + step - 1) / step;
    while (done < total && !failed) {
        for (int tick = 0; tick < 50 && done < total && !failed; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double s = Seconds(start);
        const qint64 n = done;
        printf("  %lld of %lld audits, %.0f s, %.1f audits/s, about %.0f s to go\n", (long long)n, (long long)total, s,
               n / s, n ? (total - n) * s / n : 0.0);
        fflush(stdout);
    }
    for (std::thread &t : threads)
        t.join();
    Check(!failed, firstError);
    const double s = Seconds(start);
    printf("pushed %lld audits in %.1f s: %.1f audits/s (%d threads)\n", (long long)total, s, total / s, o.Threads);
}

// ---- the report ----

struct TScope {
    const char *Name;
    TAuditFilter Filter;
};

std::vector<TScope> Scopes(const TProvince &p)
{
    const int busiestUnit = 0; // unit 1001, in facility 1, which has at least one unit
    TAuditFilter tenYears;
    tenYears.From = QDate(FirstYear, 1, 1);
    tenYears.To = QDate(FirstYear + Years - 1, 12, 31);
    TAuditFilter lastYear;
    lastYear.From = QDate(FirstYear + Years - 1, 1, 1);
    lastYear.To = QDate(FirstYear + Years - 1, 12, 31);
    TAuditFilter facility = lastYear;
    facility.Facility = TProvince::FacilityName(p.Units[busiestUnit].Facility);
    TAuditFilter unit;
    unit.From = QDate(FirstYear + Years - 1, 4, 1);
    unit.To = QDate(FirstYear + Years - 1, 6, 30);
    unit.Pca = QString::number(p.Units[busiestUnit].Id);
    TAuditFilter hcp = tenYears;
    hcp.Hcp = QStringLiteral("2");
    TAuditFilter observer = tenYears;
    observer.Observer = QString::number(p.Observers[0].Id);
    // months cut in the middle, a method: every filter column at once
    TAuditFilter cut;
    cut.From = QDate(FirstYear + 2, 3, 17);
    cut.To = QDate(FirstYear + 7, 10, 9);
    cut.Method = QString::number(p.FacilityMethod[p.Units[busiestUnit].Facility]);
    return {{"ten years", tenYears},         {"one year", lastYear},   {"facility, year", facility},
            {"unit, quarter", unit},         {"HCP type, 10 y", hcp},  {"observer, 10 y", observer},
            {"mid-month to mid-month, method", cut}};
}

const TGroup Groups[] = {TGroup::Facility, TGroup::Pca, TGroup::Hcp, TGroup::Moment,
                         TGroup::Observer, TGroup::Week, TGroup::Month};
const char *const GroupNames[] = {"facility", "pca", "hcp", "moment", "observer", "week", "month"};

// Every breakdown of every scope against the observation rows; the number of differences.
int CheckBreakdowns(TServerStore &store, TDatabase &db, const TProvince &p)
{
    int wrong = 0, rows = 0;
    for (const TScope &scope : Scopes(p))
        for (int g = 0; g < int(std::size(Groups)); ++g) {
            QString error;
            const auto got = store.Compliance(Groups[g], scope.Filter, &error);
            Check(got.has_value(), error);
            const kivo::test::TObservationSums sums = kivo::test::SumsOf(*got);
            const std::optional<kivo::test::TObservationSums> expected =
                kivo::test::ObservationSums(db, Groups[g], scope.Filter, &error);
            Check(expected.has_value(), error);
            rows += int(expected->size());
            if (sums != *expected) {
                ++wrong;
                printf("WRONG: %s by %s: %zu rows, expected %zu\n", scope.Name, GroupNames[g], sums.size(),
                       expected->size());
                for (const auto &[key, value] : *expected) {
                    const auto found = sums.find(key);
                    if (found == sums.end() || found->second != value)
                        printf("  %s: %lld/%lld, expected %lld/%lld\n", qPrintable(key),
                               found == sums.end() ? -1LL : (long long)found->second.first,
                               found == sums.end() ? -1LL : (long long)found->second.second, (long long)value.first,
                               (long long)value.second);
                }
            }
        }
    printf("checked %zu breakdowns (%d rows) against the observation rows: %d wrong\n",
           Scopes(p).size() * std::size(Groups), rows, wrong);
    return wrong;
}

double MedianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(Seconds(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void Measure(TServerStore &store, TDatabase &db, const TProvince &p, int runs)
{
    QString error;
    auto single = [&](const QString &sql, TDbResult *r) {
        Check(db.Single([&](TDbConnection &c, QString *e) { return c.Exec(sql, {}, r, e); }, &error), error);
    };
    // what a running server's autovacuum would have done by now
    const auto vacuum = std::chrono::steady_clock::now();
    single(QStringLiteral("VACUUM ANALYZE"), nullptr);
    printf("VACUUM ANALYZE: %.1f s\n", Seconds(vacuum));
    TDbResult r;
    single(QStringLiteral("SELECT (SELECT COUNT(*) FROM audits), (SELECT COUNT(*) FROM observations), "
                          "pg_database_size(current_database())"),
           &r);
    printf("%lld audits, %lld observations, database %.0f MB\n", (long long)r.Int(0, 0), (long long)r.Int(0, 1),
           r.Int(0, 2) / 1048576.0);
    single(QStringLiteral("SELECT c.relname, pg_total_relation_size(c.oid) FROM pg_class c "
                          "JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE c.relkind = 'r' AND n.nspname = current_schema() "
                          "ORDER BY pg_total_relation_size(c.oid) DESC LIMIT 8"),
           &r);
    for (int i = 0; i < r.Rows(); ++i)
        printf("  %-20s %8.1f MB (with indexes)\n", qPrintable(r.Text(i, 0)), r.Int(i, 1) / 1048576.0);

    const std::vector<TScope> scopes = Scopes(p);
    printf("\nmilliseconds, median of %d runs\n%-10s", runs, "breakdown");
    for (const TScope &s : scopes)
        printf(" | %s", s.Name);
    printf("\n");
    for (int g = 0; g < int(std::size(Groups)); ++g) {
        printf("%-10s", GroupNames[g]);
        for (const TScope &s : scopes)
            printf(" | %.1f", MedianMs(runs, [&]() {
                       Check(store.Compliance(Groups[g], s.Filter, &error).has_value(), error);
                   }));
        printf("\n");
        fflush(stdout);
    }
    printf("%-10s", "list 1-50");
    for (const TScope &s : scopes)
        printf(" | %.1f", MedianMs(runs, [&]() { Check(store.ListAudits(s.Filter, 0, 50, &error).has_value(), error); }));
    printf("\n%-10s", "count");
    for (const TScope &s : scopes)
        printf(" | %.1f", MedianMs(runs, [&]() { Check(store.CountAudits(s.Filter, &error).has_value(), error); }));
    printf("\n");

    // The trend as GET /api/trend answers it, counted back from the province's last day:
    // one unit's 24 months, everything's 24 months, and each unit's last two months (the
    // units that fell beyond chance, listed first on the report page).
    TAuditFilter last;
    last.To = QDate(FirstYear + Years - 1, 12, 31);
    TAuditFilter oneUnit = last;
    oneUnit.Pca = QString::number(p.Units[0].Id);
    const struct {
        const char *Name;
        TAuditFilter Filter;
        int Periods;
        bool ByUnit;
    } trends[] = {{"trend, one unit, 24 months", oneUnit, 24, false},
                  {"trend, all units, 24 months", last, 24, false},
                  {"trend, each unit, 2 months", last, 2, true}};
    printf("\nmilliseconds, median of %d runs\n", runs);
    // the report page's overview: every unit with its interval, benchmark status and the
    // units nobody audited, as GET /api/compliance?group=pca builds it
    for (const TScope &scope : {scopes[0], scopes[1]}) {
        TApiQuery query{{QStringLiteral("group"), QStringLiteral("pca")},
                        {QStringLiteral("from"), scope.Filter.From.toString(Qt::ISODate)},
                        {QStringLiteral("to"), scope.Filter.To.toString(Qt::ISODate)}};
        printf("%-30s | %.1f\n", qPrintable(QStringLiteral("overview with intervals, ") + QLatin1String(scope.Name)),
               MedianMs(runs, [&]() {
                   TReportFailure failure;
                   Check(MakeComplianceReport(store, query, &failure).has_value(), failure.Text);
               }));
        printf("%-30s | %.1f\n", qPrintable(QStringLiteral("indicators, ") + QLatin1String(scope.Name)),
               MedianMs(runs, [&]() { Check(store.Indicators(scope.Filter, &error).has_value(), error); }));
        fflush(stdout);
    }
    for (const auto &t : trends) {
        printf("%-30s | %.1f\n", t.Name, MedianMs(runs, [&]() {
                   Check(TrendReport(store, t.Filter, t.Periods, t.ByUnit, &error).has_value(), error);
               }));
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const TOptions o = ParseOptions(app.arguments());
    std::unique_ptr<kivo::test::TTestDatabase> scratch;
    QString url = o.Database;
    if (url.isEmpty()) {
        if (o.MeasureOnly)
            Fail(QStringLiteral("--measure-only needs --database"));
        kivo::bench::PostgresCluster();
        scratch = std::make_unique<kivo::test::TTestDatabase>(kivo::test::TTestEngine::PostgreSQL);
        Check(scratch->Ready(), scratch->Error());
        url = scratch->Url();
    }
    QString error;
    const auto opening = std::chrono::steady_clock::now();
    std::unique_ptr<TServerStore> store = TServerStore::Open(QString(), url, &error);
    Check(store != nullptr, error);
    printf("store opened (with any migrations it needed) in %.1f s\n", Seconds(opening));
    Check(store->Engine() == QStringLiteral("postgresql"), QStringLiteral("--database must name a PostgreSQL database"));
    std::unique_ptr<TDatabase> db = TDatabase::Open(QString(), url, &error);
    Check(db != nullptr, error);
    const TProvince province = MakeProvince(o.Seed, o.Span);

    if (!o.MeasureOnly) {
        const std::optional<qint64> stored = store->CountAudits({}, &error);
        Check(stored.has_value(), error);
        if (*stored > 0 && !o.Resume)
            Fail(QStringLiteral("the store already holds %1 audits: --resume goes on with a fill of the same seed, "
                                "--measure-only measures it")
                     .arg(*stored));
        // the threads take audits in order, so an interrupted fill stored every audit
        // below its count less one per thread, and none from its count plus one per thread
        const qint64 first = std::max<qint64>(0, *stored - o.Threads);
        if (first == 0)
            Check(store->ImportReference(ReferenceIni(province), QStringLiteral("province_fill"), &error), error);
        const std::optional<TReferenceData> reference = store->Reference(&error);
        Check(reference.has_value(), error);
        const QStringList texts = MakeShapeTexts(o.Seed);
        if (first < o.Audits) {
            printf("filling audits %lld to %lld (%d threads)\n", (long long)first, (long long)o.Audits - 1, o.Threads);
            fflush(stdout);
            // where an interrupted fill stopped, an audit may or may not be stored already
            const qint64 settled = *stored > 0 ? std::min(o.Audits, *stored + o.Threads) : 0;
            if (settled > first)
                Push(*store, province, o, texts, *reference, first, settled, 1, 0, std::nullopt);
            if (settled < o.Audits)
                Push(*store, province, o, texts, *reference, settled, o.Audits, 1, 0, TStoreOutcome::Stored);
        }
        if (o.Check) {
            // one audit in 40 pushed again with other observations
            printf("replacing every 40th audit\n");
            Push(*store, province, o, texts, *reference, 0, o.Audits, 40, 11, TStoreOutcome::Replaced);
        }
    }
    int wrong = 0;
    if (o.Check)
        wrong = CheckBreakdowns(*store, *db, province);
    if (!o.FillOnly && !o.Check)
        Measure(*store, *db, province, o.Runs);
    return wrong ? 1 : 0;
}
