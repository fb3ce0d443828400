#pragma once
// What one cycle of kivo-crashwriter writes, shared with the test that kills it, so
// the test knows every value a key or an audit can hold after cycle c.
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"

#include <QString>
#include <QStringList>

namespace kivo::crash {

// Audits saved, deleted and recovered in every cycle; they always exist in some form.
inline const QStringList KeptSessions{QStringLiteral("CRASH-A"), QStringLiteral("CRASH-B"), QStringLiteral("CRASH-C")};
// Each cycle also creates "NEW-<c>" and deletes "NEW-<c-1>".
inline QString NewSession(int cycle) { return QStringLiteral("NEW-%1").arg(cycle); }
inline const QString CounterSection = QStringLiteral("Crash Counters");
inline constexpr int CounterKeys = 16;
inline QString CounterKey(int k) { return QStringLiteral("K%1").arg(k, 2, 10, QLatin1Char('0')); }
inline constexpr int KeepBackups = 6;

// The settings the cycle saves: every text and number carries the cycle.
inline TKivoSettings CycleSettings(int cycle)
{
    TKivoSettings s;
    s.HostName = QStringLiteral("http://h%1.example.org").arg(cycle);
    s.KeepBackFilesCount = 1 + cycle % 100;
    s.EmailAddress = QStringLiteral("auditor%1@example.org").arg(cycle);
    s.MulipleInstanceEnabled = cycle % 2;
    s.WarnPendingAuditsOnExit = (cycle / 2) % 2;
    s.FileFormat = TkivoOutputFileFormats(cycle % 3);
    s.FMomentMethod = TMomentMethod(cycle % 3);
    s.FSyncMethod = smTalvenor;
    s.HCPList = QStringList{QStringLiteral("1=Nurse %1").arg(cycle), QStringLiteral("2=Doctor %1").arg(cycle),
                            QStringLiteral("3=Other %1").arg(cycle)};
    s.PCAList = QStringList{QStringLiteral("268=Hospital A|Ward %1").arg(cycle)};
    return s;
}

// The note of row (1, 1) says which cycle saved the audit.
inline QString CycleMark(int cycle) { return QStringLiteral("cycle %1").arg(cycle); }

// Rows enough for a file of several kilobytes, so a kill can land inside its write.
inline void FillAudit(TAuditObj &audit, int cycle)
{
    for (int page = 1; page <= 4; ++page)
        for (int item = 1; item <= 16; ++item) {
            TAuditRecord r;
            r.HCP = 1 + item % 3;
            r.HCPLetter = 'A' + (item - 1) / 4;
            r.BefPat = item % 2;
            r.AftPat = !r.BefPat;
            r.Rub = item % 3 != 0;
            r.Notes = page == 1 && item == 1 ? CycleMark(cycle)
                                             : QStringLiteral("row %1.%2 of cycle %3").arg(page).arg(item).arg(cycle);
            r.Scratchpad = QStringLiteral("pad %1").arg(cycle);
            r.LastModified = 46000 + cycle;
            audit.SetRecord(page, item, r);
        }
}

} // namespace kivo::crash
