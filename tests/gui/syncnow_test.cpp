/*
 * Presses the Sync button on a real main window and checks what happens before any audit is sent:
 * the setup prompt, the login dialog's probe result, and a second press during a run. The host
 * goes into the configuration first, then the window opens. Since the login dialog is modal, each
 * test that expects it registers its handler before the click, copies what it sees into locals,
 * and checks them once the click has returned.
 */
#include "gui/syncnowfixture.h"

using namespace kivo;
using kivo::test::SaveTestAudit;
using kivo::test::SyncNow;
using kivo::test::SyncNowWith;
using kivo::test::TPeerKind;

TEST_F(SyncNow, ApplianceNotSetUpAsksForSetup)
{
    for (const QString host : {"", "http://127.0.0.1", "http://127.0.0.1:8080", "http://127.0.0.10"}) {
        SetHost(host);
        auto form = Open();
        // Prompts outlives the loop body; without this the second host would find two texts
        // instead of one.
        Prompts.Texts.clear();
        Click(form.get(), "Button7");
        ASSERT_EQ(Prompts.Texts.size(), 1) << host.toStdString();
        EXPECT_EQ(Prompts.Texts[0], "Click on Setup and enter the IP address for the Talvenor appliance.");
        EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Information);
        EXPECT_FALSE(form->SyncInProgressDialog().isVisible());
    }
}

TEST_F(SyncNow, LoginProbeRedWhenTheApplianceDoesNotAnswer)
{
    // Nothing listens on this port, so the probe fails, while the name localhost still gets past
    // the setup check.
    SetHost(QString("http://localhost:%1").arg(kivo::test::UnusedLoopbackPort()));
    auto form = Open();
    QString hint;
    QColor colour;
    // Starts as the opposite of the expected value, so the test fails if the handler never runs.
    bool okEnabled = true;
    WhenModalOpens([&](QWidget *modal) {
        auto *login = qobject_cast<Tkivologinbox *>(modal);
        ASSERT_TRUE(login);
        WhenProbeDone(login, [&](Tkivologinbox *login) {
            QWidget *status = Find(login, "networkstatus");
            hint = status->toolTip();
            colour = status->palette().color(QPalette::Window);
            okEnabled = Find(login, "Button1")->isEnabled();
            // Cancel ends the modal dialog; until then the click on Button7 below does not return.
            Click(login, "Button2");
        });
    });
    Click(form.get(), "Button7");
    EXPECT_FALSE(okEnabled);
    EXPECT_EQ(colour, QColor(255, 0, 0));
    EXPECT_EQ(hint, "Unable to connected to Talvenor Appliance.  Please confirm your connected to a network");
}

TEST_P(SyncNowWith, LoginProbeGreenAndTheDialogIsFilledFromMemory)
{
    StartPeer();
    UpdateConfig([](TIniFile &ini) { ini.WriteBool("Options", "MultipleInstance", true); });
    auto form = Open();
    // Set on the form before the press, because the dialog is expected to show this name.
    form->UserName = "rtolver";
    form->Password = "";
    QString url, user, hint;
    QColor colour;
    // True and -1 are both wrong answers, so an unread dialog cannot pass.
    bool scopeEnabled = true;
    int scope = -1;
    WhenModalOpens([&](QWidget *modal) {
        auto *login = qobject_cast<Tkivologinbox *>(modal);
        ASSERT_TRUE(login);
        WhenProbeDone(login, [&](Tkivologinbox *login) {
        url = Find<QLabel>(login, "url")->text();
        user = Find<QLineEdit>(login, "username")->text();
        QWidget *status = Find(login, "networkstatus");
        hint = status->toolTip();
        colour = status->palette().color(QPalette::Window);
        scopeEnabled = Find(login, "syncscope")->isEnabled();
        scope = Find<QComboBox>(login, "syncscope")->currentIndex();
        EXPECT_TRUE(Find(login, "Button1")->isEnabled());
        EXPECT_EQ(Find<QLineEdit>(login, "password")->echoMode(), QLineEdit::Password);
        Click(login, "Button1"); // OK with an empty password: nothing is synced
        });
    });
    Click(form.get(), "Button7");
    EXPECT_EQ(url, QString("http://localhost:%1").arg(Peer.Port()));
    EXPECT_EQ(user, "rtolver");
    EXPECT_EQ(colour, QColor(0, 128, 0));
    EXPECT_EQ(hint, "Connected to Talvenor Appliance");
    EXPECT_FALSE(scopeEnabled) << "fixed to the auditor's own audits";
    EXPECT_EQ(scope, Tkivologinbox::ScopeMyAudits);
    EXPECT_FALSE(form->SyncInProgressDialog().isVisible()) << "no run without a password";
    EXPECT_EQ(form->UserName, "rtolver");
}

// While a Sync command runs, another press does nothing.
TEST_P(SyncNowWith, SecondPressWhileRunningIsIgnored)
{
    StartPeer();
    auto form = Open();
    bool secondDialog = false;
    WhenModalOpens([&](QWidget *modal) {
        // If the second press did open a dialog, syncnowbuttonClick would block in it. This timer
        // still fires in that nested event loop and rejects the dialog, so the test fails instead
        // of hanging.
        QTimer::singleShot(300, [&, modal] {
            if (QWidget *now = QApplication::activeModalWidget(); now && now != modal) {
                secondDialog = true;
                qobject_cast<QDialog *>(now)->reject();
            }
        });
        EXPECT_TRUE(form->SyncRunning());
        // Called directly, as a modal dialog keeps mouse input from the main window.
        form->syncnowbuttonClick();
        // Waits past the 300 ms timer, so its check runs while the login dialog is still open.
        QTest::qWait(400);
        qobject_cast<QDialog *>(modal)->reject();
    });
    Click(form.get(), "Button7");
    EXPECT_FALSE(secondDialog);
    EXPECT_FALSE(form->SyncRunning());
}


// For the tests of SyncNowWith in every file.
INSTANTIATE_TEST_SUITE_P(Peers, SyncNowWith, ::testing::Values(TPeerKind::Appliance, TPeerKind::Server), kivo::test::PeerName);
