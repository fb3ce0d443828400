#include "support/guitest.h"

#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivonewauditform.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"

#include <QComboBox>
#include <QEvent>
#include <QPixmap>
#include <QScreen>

using namespace kivo;

namespace {

// Not part of the suite: scripts/screenshot-audit.sh runs it under a display to take
// the README's picture of the audit window with a demonstration audit.
class AuditWindowDemo : public test::TGuiTest {};

TEST_F(AuditWindowDemo, DISABLED_ShowsADemonstrationAudit)
{
    const QString out = qEnvironmentVariable("KIVO_DEMO_SHOT");
    ASSERT_FALSE(out.isEmpty()) << "set KIVO_DEMO_SHOT to the picture's file name";
    WriteDemoConfiguration();
    TAuditObj audit;
    audit.SetFileName(QStringLiteral("H0711-L15a101507-1"));
    audit.SetFacilityName(QStringLiteral("Hospital A"));
    audit.SetPatientCareName(QStringLiteral("3 West"));
    audit.SetStartTime(Now() - 312 * OneSecond);

    Tkivoauditformwindow window;
    window.Init(audit, 10);
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    QTest::qWait(300);
    Prompts.Answers = {TPromptAnswer::Yes};
    window.AutoFillAuditExecute();
    // One timer still running, as during a real session.
    audit.ResetTimer(9);
    audit.SetTimeStart(9);
    AdvanceClock(9);
    window.UpdatePage(1);
    window.OnUpdateRunningTimers();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(Find(&window, "moment1"), &enter);
    QTest::qWait(300);
    ASSERT_TRUE(window.grab().save(out));
}

// The new audit dialog filled in, for a look at its layout.
class NewAuditDialogDemo : public test::TGuiTest {};

TEST_F(NewAuditDialogDemo, DISABLED_ShowsTheDialog)
{
    const QString out = qEnvironmentVariable("KIVO_DEMO_SHOT");
    ASSERT_FALSE(out.isEmpty()) << "set KIVO_DEMO_SHOT to the picture's file name";
    WriteDemoConfiguration();
    Tkivonewaudit dialog;
    dialog.Instance = 1;
    dialog.show();
    Find<QComboBox>(&dialog, "facilities")->setCurrentIndex(1);
    Find<QComboBox>(&dialog, "PCA")->setCurrentIndex(2);
    Find<QComboBox>(&dialog, "observers")->setCurrentIndex(1);
    QTest::keyClicks(Find(&dialog, "comment"), "Morning round");
    QTest::qWait(300);
    ASSERT_TRUE(dialog.grab().save(out));
}

} // namespace
