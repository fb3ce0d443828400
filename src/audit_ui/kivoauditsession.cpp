#include "audit_ui/kivoauditsession.h"

#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivonewauditform.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/files.h"
#include "platform/prompts.h"
#include "storage/kivoauditfile.h"

#include <QFile>
#include <QLockFile>
#include <climits>

namespace kivo {

bool RunNewAuditSession(QWidget *parent, TAuditObj &auditObj, const TKivoSettings &settings)
{
    Tkivonewaudit dialog(parent);
    dialog.Instance = auditObj.Instance();
    dialog.SetEmailMode(settings.FSyncMethod == smStandalone, settings.EmailAddress);
    dialog.SetDateTimeEnabled(settings.FSyncMethod == smTalvenor);
    dialog.EnforceUsernameMatching = settings.EnforceUsernameMatching;
    if (dialog.exec() != QDialog::Accepted)
        return false;

    // Read now: a pull since the last audit may have brought other HCP types.
    auditObj.SetReferenceData(TReferenceData::FromDeviceConfig());
    auditObj.ClearAll();
    auditObj.SetFileName(dialog.SessionName());
    auditObj.SetAuditor(dialog.ObserverID());
    auditObj.SetComment(dialog.Comment());
    auditObj.SetPatientCareArea(dialog.PatientCareAreaID());
    auditObj.SetFacility(dialog.FacilityID());
    auditObj.SetDate(dialog.AuditDate());
    auditObj.SetTime(dialog.AuditTime());
    auditObj.SetMomentMethod(GetCurrentMomentSetting());
    auditObj.SetPatientCareName(dialog.PatientCareName());
    auditObj.SetFacilityName(dialog.FacilityName());
    auditObj.SetAutoStopDuration(GetAutoStopDuration());

    Tkivoauditformwindow window(parent);
    window.Init(auditObj, GetLastPage());
    window.setWindowState(Qt::WindowMaximized);
    return window.exec() == QDialog::Accepted;
}

void OfferUnfinishedAudits(QWidget *)
{
    const QString ext = QString::fromLatin1(AUTOSAVEEXT);
    QStringList files;
    FindFiles(QStringLiteral("*") + ext, files);
    for (const QString &file : files) {
        const QString session = file.chopped(ext.size());
        // Held by a running copy's audit window: that audit is still being recorded.
        QLockFile lock(Tkivoauditformwindow::SessionLockFileName(session));
        lock.setStaleLockTime(INT_MAX);
        if (!lock.tryLock(0))
            continue;
        // A saved or synced audit of that name is newer than its autosave copy: the
        // copy is a leftover of a Stop that ended before removing it. Offered again
        // once the backup is pruned, it would register an audit already synced.
        if (QFile::exists(SessionFileName(session, QString::fromLatin1(KIVOEXT))) ||
            QFile::exists(SessionFileName(session, QString::fromLatin1(BACKUPEXT)))) {
            QFile::remove(file);
            continue;
        }
        if (Prompter().Ask(TPromptKind::Confirmation,
                           QStringLiteral("An unfinished audit was found: ") + session + QStringLiteral(". Recover it?"),
                           TPromptButtons::YesNo) != TPromptAnswer::Yes)
            continue;
        TAuditObj audit;
        if (!LoadFromStream(audit, file).Loaded) {
            ShowMessage(TPromptKind::Error, QStringLiteral("The unfinished audit ") + session +
                                                QStringLiteral(" could not be read; its file is left as it is."));
            continue;
        }
        audit.SetFileName(session);
        // Timers that ran when the program ended are ended as abandoned, not at today's time.
        audit.KillAbandonedTimers();
        try {
            SaveAudit(audit, QString::fromLatin1(KIVOEXT));
        } catch (const std::exception &e) {
            ShowMessage(TPromptKind::Error, QStringLiteral("The unfinished audit ") + session +
                                                QStringLiteral(" could not be saved: ") + QString::fromLocal8Bit(e.what()));
            continue;
        }
        DeleteAudit(audit, ext);
    }
}

} // namespace kivo
