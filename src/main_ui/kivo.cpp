#include "audit_ui/kivoauditform.h"
#include "foundation/kivosettings.h"
#include "main_ui/kivoapplication.h"
#include "main_ui/kivomainform.h"
#include "main_ui/messageboxprompter.h"
#include "model/kivoobjectunit.h"
#include "platform/prompts.h"
#include "storage/kivoautofill.h"
#include "widgets/kivoimages.h"

#include <QTimer>

namespace {

// For the shut-down tests: KIVO_OPEN_DEMO_AUDIT=<session name> opens an audit window
// of that session, filled as the demonstration fill does, once the main window shows.
void OpenDemoAudit(QWidget *parent, const QString &session)
{
    kivo::TAuditObj audit(kivo::TReferenceData::FromDeviceConfig());
    audit.SetFileName(session);
    audit.SetMomentMethod(kivo::GetCurrentMomentSetting());
    kivo::AutoFill(audit);
    kivo::Tkivoauditformwindow window(parent);
    window.Init(audit, kivo::GetLastPage());
    window.exec();
}

} // namespace

// The desktop program: the main window runs until it is closed, or until the system
// ends it (then an open audit is kept as its autosave copy).
int main(int argc, char **argv)
{
    kivo::TKivoApplication app(argc, argv);
    app.HandleSystemShutdown();
    kivo::InitKivoResources();
    kivo::TMessageBoxPrompter prompter;
    kivo::SetPrompter(&prompter);
    int result = 1;
    try {
        kivo::Tkivoform form;
        form.showMaximized();
        const QString demoSession = qEnvironmentVariable("KIVO_OPEN_DEMO_AUDIT");
        if (!demoSession.isEmpty())
            QTimer::singleShot(0, &form, [&form, demoSession] { OpenDemoAudit(&form, demoSession); });
        result = app.exec();
    } catch (...) {
        // Start-up failed (for example an unreadable configuration file): say why.
        kivo::TKivoApplication::ReportCurrentException();
    }
    kivo::SetPrompter(nullptr);
    return result;
}
