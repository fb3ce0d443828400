/*
 * Fills an audit with demonstration rows in one pass over items and pages. The row pattern is
 * computed from the item number alone, while one generator supplies the random values, so the
 * order of the draws is part of what a seed reproduces.
 */
#include "storage/kivoautofill.h"

#include "model/kivoobjectunit.h"
#include "platform/clock.h"

#include <chrono>
#include <random>

namespace kivo {

namespace {
constexpr int HCPTypeChoices = 14;
constexpr int LetterChoices = 24; // A..X
constexpr int TimerSecondsChoices = 15;

bool OneOf(int item, int a, int b, int c) { return item == a || item == b || item == c; }
} // namespace

void AutoFill(TAuditObj &audit)
{
    AutoFill(audit, std::uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
}

void AutoFill(TAuditObj &audit, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    // The distribution includes both ends, so the result runs from 0 to n - 1.
    auto random = [&generator](int n) { return std::uniform_int_distribution<int>(0, n - 1)(generator); };

    audit.SetCommentUnlogged(QStringLiteral("This is an autofill audit, and does not contain any real data."));
    for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
        for (int page = 1; page <= MAXPAGES; ++page) {
            TAuditRecord r;
            r.HCP = random(HCPTypeChoices) + 1;
            r.HCPLetter = random(LetterChoices) + INITIALHCPLETTER;
            // Items 1 to 15 get exactly one moment each, in steps of five; item 16 matches none of
            // these lists.
            r.BefPat = OneOf(item, 1, 6, 11);
            r.BefAsp = OneOf(item, 2, 7, 12);
            r.AftBfl = OneOf(item, 3, 8, 13);
            r.AftPat = OneOf(item, 4, 9, 14);
            r.AftTps = OneOf(item, 5, 10, 15);
            r.Rub = item % 2 == 0;
            r.Wash = item % 3 == 1;
            // Works out to items 2, 8 and 12.
            r.Gloves = (r.BefAsp || r.AftBfl) && item % 2 == 0;
            r.Rings = item % 5 == 1;
            if (r.BefPat || r.AftPat) {
                r.TimerStart = Now();
                // Ends 0 to 14 whole seconds after the clock reading. The times follow the clock,
                // so a fixed seed does not repeat them.
                r.TimerEnd = Now() + random(TimerSecondsChoices) * OneSecond;
            }
            r.Notes = QStringLiteral("Note %1-%2").arg(item).arg(page);
            r.LastModified = Now();
            audit.SetRecord(page, item, r);
        }
}

} // namespace kivo
