#pragma once
// Registered audits with chosen pass and fail counts, and the configuration they are
// read against: for the main-window tests, the core tests of what the window shows and
// the list benchmark.
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"

#include <QString>
#include <memory>

namespace kivo::test {

// The configuration the window tests start from: two auditors, three areas.
inline void WriteTestConfiguration()
{
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Auditors", "711", "rtolver");
        ini.WriteString("Auditors", "709", "sdanvik");
        ini.WriteString("PCA", "268", "Hospital A|3 West");
        ini.WriteString("PCA", "272", "Hospital B|2 South");
        ini.WriteString("HCP Types", "1", "Physician");
        ini.WriteString("HCP Types", "2", "Nurse");
    });
}

// The audit's first tap, logged at time as a device logs it: with the session name, the
// created minute and the observer, what makes an audit this one and no other.
inline void LogFirstAction(TAuditObj &audit, double time)
{
    auto entry = std::make_unique<TAuditTransactionObj>();
    entry->SetPage(1);
    entry->SetItem(1);
    entry->SetAction(aaHCP);
    entry->SetSetting(QStringLiteral("1"));
    entry->SetTime(time);
    audit.Transactions().Add(std::move(entry));
}

struct TTestAudit {
    QString Session;
    int Pass = 0; // rows that pass (a moment and a rub)
    int Fail = 0; // rows that fail (a moment, no hand hygiene)
    double Start = 0; // 0: the pinned now
    int Auditor = 711;
    QString Facility = "Hospital A";
    QString Area = "3 West";
    QString Comment;
    bool Restored = false;
};

// Fills the audit with the chosen header and figures.
inline void FillTestAudit(const TTestAudit &chosen, TAuditObj &audit)
{
    const double start = chosen.Start != 0 ? chosen.Start : Now();
    audit.SetFileName(chosen.Session);
    audit.SetFacility(1);
    audit.SetFacilityName(chosen.Facility);
    audit.SetPatientCareArea(268);
    audit.SetPatientCareName(chosen.Area);
    audit.SetAuditor(chosen.Auditor);
    audit.SetDate(static_cast<int>(start));
    audit.SetTime(start - static_cast<int>(start));
    audit.SetStartTime(start);
    audit.SetRestored(chosen.Restored);
    if (!chosen.Comment.isEmpty())
        audit.SetComment(chosen.Comment);
    int row = 0;
    for (int i = 0; i < chosen.Pass + chosen.Fail; ++i, ++row) {
        TAuditRecord r;
        r.HCP = 1;
        r.HCPLetter = 65;
        r.AftPat = true;
        r.Rub = i < chosen.Pass;
        audit.SetRecord(row / OBSERVATIONSPERPAGE + 1, row % OBSERVATIONSPERPAGE + 1, r);
    }
}

// Saves the audit as "<session>.kivo" and registers it, as Stop in the audit window does.
inline void SaveTestAudit(const TTestAudit &chosen)
{
    TAuditObj audit;
    FillTestAudit(chosen, audit);
    SaveAudit(audit, QString::fromLatin1(KIVOEXT));
}

} // namespace kivo::test
