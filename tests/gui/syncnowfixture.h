#pragma once
// The Sync command's window tests: a real kivo-appliance (or kivo-server) on loopback and a
// shown main window.
#include "support/testaudits.h"
#include "support/applianceprocess.h"
#include "support/guitest.h"
#include "support/loopbackserver.h"
#include "support/syncpeer.h"

#include "main_ui/kivomainform.h"
#include "platform/inifile.h"
#include "sync_ui/kivologindialogbox.h"
#include "sync_ui/kivosyncinprogressdialogbox.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace kivo::test {

class SyncNow : public kivo::test::TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        kivo::test::WriteTestConfiguration();
        WriteLines("appliance.ini", {"[PCA]", "300=Hospital D|1 North", "[HCP Types]", "1=Physician", "2=Nurse",
                                     "3=Porter", "[Auditors]", "711=rtolver"});
        WriteLines("password", {"s3cret-pass"});
    }
    // Starts the simulator with these push answers (and further options) and points
    // [Sync] Host at it.
    void StartAppliance(const QStringList &answers = {}, const QStringList &options = {})
    {
        QStringList args = {"--config", "appliance.ini", "--user", "rtolver", "--password-file", "password"};
        for (const QString &a : answers)
            args << "--answer" << a;
        args << options;
        ASSERT_TRUE(Appliance.Start(args)) << Appliance.Errors().toStdString();
        SetHost(LocalHost(Appliance.Port()));
    }
    // "localhost": a host containing the loopback address counts as not set up.
    static QString LocalHost(int port) { return QString("http://localhost:%1").arg(port); }
    static void SetHost(const QString &host)
    {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", host); });
    }
    std::unique_ptr<Tkivoform> Open()
    {
        auto form = std::make_unique<Tkivoform>();
        form->SyncInProgressDialog().SetPauseMs(0);
        form->show();
        QApplication::processEvents();
        return form;
    }
    // Presses Sync and answers the login dialog: waits for the probe, then types the
    // credentials and presses OK (or Cancel when the probe failed).
    void SyncWithLogin(Tkivoform &form, const QString &user, const QString &password, bool *probeGreen = nullptr,
                       int scope = Tkivologinbox::ScopeAllAudits)
    {
        bool opened = false;
        WhenModalOpens([&](QWidget *modal) {
            opened = true;
            auto *login = qobject_cast<Tkivologinbox *>(modal);
            ASSERT_TRUE(login);
            WhenProbeDone(login, [=](Tkivologinbox *login) {
            auto *ok = Find<QPushButton>(login, "Button1");
            if (probeGreen != nullptr)
                *probeGreen = ok->isEnabled();
            if (!ok->isEnabled()) {
                Click(login, "Button2");
                return;
            }
            Find<QLineEdit>(login, "username")->setText(user);
            Find<QLineEdit>(login, "password")->setText(password);
            Find<QComboBox>(login, "syncscope")->setCurrentIndex(scope);
            Click(login, "Button1");
            });
        });
        Click(&form, "Button7");
        EXPECT_TRUE(opened);
    }
    // Runs action once the login dialog's probe has finished. Polls from a timer instead
    // of waiting in place: the probe itself runs inside a nested event loop below us.
    static void WhenProbeDone(Tkivologinbox *login, std::function<void(Tkivologinbox *)> action)
    {
        auto *timer = new QTimer(login);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, login, action] {
            if (!login->ProbeDone())
                return;
            timer->stop();
            action(login);
        });
        timer->start();
    }
    static QStringList Registered() { return ReadConfig().ReadSection("Audit Headers"); }

    TApplianceProcess Appliance;
};

// The window tests whose expectations hold for every peer, run against each.
class SyncNowWith : public SyncNow, public ::testing::WithParamInterface<TPeerKind> {
protected:
    // Starts the peer with the fixture's user and appliance.ini and points [Sync] Host at it.
    void StartPeer()
    {
        ASSERT_TRUE(Peer.Start("rtolver", "password", "appliance.ini")) << Peer.Errors().toStdString();
        SetHost(LocalHost(Peer.Port()));
    }

    TSyncPeer Peer{GetParam(), "appliance-audits"};
};

} // namespace kivo::test
