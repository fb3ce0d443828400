// Draws the README's pictures with the real windows and demonstration data, in a fresh
// temporary folder with a pinned clock, and saves them as PNG files. The scripts
// scripts/screenshot-*.sh run it under a private X server.
// usage: kivo-screenshot audit|audit-touch|newaudit OUT.png
#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivonewauditform.h"
#include "foundation/kivosettings.h"
#include "main_ui/kivoapplication.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/prompts.h"
#include "widgets/kivoimages.h"

#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace kivo;

namespace {

// The pictures show windows, never message boxes: every question is answered Yes.
class TYesPrompter : public TPrompter {
public:
    TPromptAnswer Ask(TPromptKind, const QString &, TPromptButtons buttons) override
    {
        return buttons == TPromptButtons::OK ? TPromptAnswer::OK : TPromptAnswer::Yes;
    }
};

// Lets the window paint before it is grabbed.
void Settle() { QTest::qWait(300); }

bool AuditWindowPicture(const QString &out)
{
    TAuditObj audit(TReferenceData::FromDeviceConfig());
    audit.SetFileName(QStringLiteral("H0711-L15a101507-1"));
    audit.SetFacilityName(QStringLiteral("Hospital A"));
    audit.SetPatientCareName(QStringLiteral("3 West"));
    audit.SetStartTime(Now() - 312 * OneSecond);

    Tkivoauditformwindow window;
    window.Init(audit, 10);
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    Settle();
    window.AutoFillAuditExecute();
    // One timer still running, as during a real session.
    audit.ResetTimer(9);
    audit.SetTimeStart(9);
    AdvanceClock(9);
    window.UpdatePage(1);
    window.OnUpdateRunningTimers();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(window.findChild<QWidget *>(QStringLiteral("moment1")), &enter);
    Settle();
    return window.grab().save(out);
}

bool NewAuditDialogPicture(const QString &out)
{
    Tkivonewaudit dialog;
    dialog.Instance = 1;
    dialog.show();
    dialog.findChild<QComboBox *>(QStringLiteral("facilities"))->setCurrentIndex(1);
    dialog.findChild<QComboBox *>(QStringLiteral("PCA"))->setCurrentIndex(2);
    dialog.findChild<QComboBox *>(QStringLiteral("observers"))->setCurrentIndex(1);
    dialog.findChild<QPlainTextEdit *>(QStringLiteral("comment"))->setPlainText(QStringLiteral("Morning round"));
    Settle();
    return dialog.grab().save(out);
}

} // namespace

int main(int argc, char **argv)
{
    TKivoApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString picture = args.value(1);
    const QStringList pictures{"audit", "audit-touch", "newaudit"};
    if (args.size() != 3 || !pictures.contains(picture)) {
        std::fprintf(stderr, "usage: kivo-screenshot audit|audit-touch|newaudit OUT.png\n");
        return 2;
    }
    const QString out = QFileInfo(args.value(2)).absoluteFilePath();
    InitKivoResources();
    QTemporaryDir folder;
    if (!folder.isValid() || !QDir::setCurrent(folder.path())) {
        std::fprintf(stderr, "kivo-screenshot: no temporary folder\n");
        return 1;
    }
    TYesPrompter prompter;
    SetPrompter(&prompter);
    PinClock(EncodeDateTime(2026, 12, 15, 10, 15, 0));
    WriteDemoConfiguration();
    if (picture == QLatin1String("audit-touch"))
        UpdateConfig([](TIniFile &ini) { ini.WriteString(cfg::Options, cfg::TouchLayout, QStringLiteral("on")); });
    const bool saved = picture == QLatin1String("newaudit") ? NewAuditDialogPicture(out) : AuditWindowPicture(out);
    SetPrompter(nullptr);
    if (!saved) {
        std::fprintf(stderr, "kivo-screenshot: could not write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("%s\n", qPrintable(out));
    return 0;
}
