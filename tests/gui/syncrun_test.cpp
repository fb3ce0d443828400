// Whole Sync runs through the main window against kivo-appliance (and kivo-server, where
// the run does not need an answer only the simulator can be told): login, push, pull,
// what the progress window, the list and the labels show afterwards.
#include "gui/syncnowfixture.h"

#include "support/guitest.h"

using namespace kivo;
using kivo::test::SaveTestAudit;
using kivo::test::SyncNow;
using kivo::test::SyncNowWith;

namespace {

QString Text(QObject *root, const QString &name)
{
    auto *label = root->findChild<QLabel *>(name);
    return label ? label->text() : QString("<missing %1>").arg(name);
}

QStringList ReceivedPayloads()
{
    QStringList texts;
    for (const QString &name : QDir("appliance-audits").entryList({"*.talvenor"}, QDir::Files, QDir::Name)) {
        QFile f("appliance-audits/" + name);
        if (f.open(QIODevice::ReadOnly))
            texts << QString::fromLatin1(f.readAll());
    }
    return texts;
}

} // namespace

// One audit accepted, one refused: the accepted one leaves the registry and the list,
// the refused one stays with its file, nothing is pulled, and the progress window
// keeps the error in view until the user closes it. A second run while it is open
// adds its lines to the earlier ones.
TEST_F(SyncNow, RunWithAnAcceptedAndARefusedAudit)
{
    SaveTestAudit({.Session = "accepted", .Pass = 4});
    SaveTestAudit({.Session = "refused", .Fail = 2});
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Sync", "Hash", "old");
        ini.WriteString("Sync", "LatestHash", "new");
    });
    StartAppliance({"result=1", "result=0"}, {"--hash", "new"});
    const QString host = QString("http://localhost:%1").arg(Appliance.Port());
    auto form = Open();
    form->auditupdateTimer();
    EXPECT_TRUE(Find(form.get(), "ReSyncMessageBanner")->isVisible());
    EXPECT_EQ(Text(form.get(), "syncauditlabel"), "Never");
    EXPECT_EQ(Text(form.get(), "compliance"), "67 %");
    EXPECT_EQ(Text(form.get(), "session0"), "accepted");
    EXPECT_EQ(Text(form.get(), "session1"), "refused");

    bool green = false;
    SyncWithLogin(*form, "rtolver", "s3cret-pass", &green);
    EXPECT_TRUE(green);
    EXPECT_FALSE(form->SyncRunning());
    EXPECT_EQ(form->UserName, "rtolver");

    // Only the refused audit is left, in the registry, on disk and in the list.
    EXPECT_EQ(Registered(), QStringList{"refused"});
    EXPECT_TRUE(QFile::exists("refused.kivo"));
    EXPECT_FALSE(QFile::exists("accepted.kivo"));
    EXPECT_TRUE(QFile::exists("accepted.bak"));
    EXPECT_FALSE(QFile::exists("accepted.talvenor")) << "the payload of an accepted audit is removed";
    const QStringList received = ReceivedPayloads();
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received[0].contains("Name=accepted")) << received[0].toStdString();
    EXPECT_EQ(Text(form.get(), "session0"), "refused");
    EXPECT_EQ(form->findChild<QLabel *>("session1"), nullptr);
    EXPECT_EQ(Text(form.get(), "compliance"), "0 %");

    // The run is recorded even though it failed, and nothing was pulled after the refusal.
    const TIniFile ini = ReadConfig();
    EXPECT_NEAR(ini.ReadDateTime("Sync", "Last", 0), Now(), 1e-6);
    EXPECT_EQ(ini.ReadString("Sync", "Hash", ""), "new");
    EXPECT_EQ(Text(form.get(), "syncauditlabel"), Tkivoform::FormatLastSyncTime(Now())); // the format: MainForm.LastSyncUsesTheSystemSeparators
    EXPECT_FALSE(Find(form.get(), "ReSyncMessageBanner")->isVisible());
    EXPECT_FALSE(ini.ValueExists("PCA", "300"));
    EXPECT_EQ(form->Settings().PCAList, QStringList({"268=Hospital A|3 West", "272=Hospital B|2 South"}));

    Tsyncinprogressdialog &progress = form->SyncInProgressDialog();
    const QStringList firstRun = {"Connecting to " + host,
                                  "Sync'ing 2 Audit(s)",
                                  "Connected to " + host,
                                  "accepted.kivo successfully sync'd",
                                  "Connected to " + host,
                                  "refused.kivo was unable to sync"};
    EXPECT_EQ(progress.Lines(), firstRun);
    QTest::qWait(100);
    ASSERT_TRUE(progress.isVisible()) << "an error keeps the window open";
    EXPECT_TRUE(progress.ExpandOnError());
    EXPECT_EQ(progress.height(), Tsyncinprogressdialog::ErrorHeight);
    QWidget *close = Find(&progress, "Button1");
    EXPECT_LE(close->geometry().bottom(), progress.height()) << "Close is in view";

    // Sync again while the window is still open: its lines follow the first run's.
    SyncWithLogin(*form, "rtolver", "s3cret-pass");
    EXPECT_EQ(progress.Lines(), firstRun + QStringList({"Connecting to " + host, "Sync'ing 1 Audit(s)",
                                                        "Connected to " + host, "refused.kivo was unable to sync"}));
    EXPECT_TRUE(progress.isVisible());
    EXPECT_EQ(Registered(), QStringList{"refused"});

    Click(&progress, "Button1");
    EXPECT_FALSE(progress.isVisible());
    EXPECT_FALSE(progress.ExpandOnError());
    EXPECT_EQ(progress.height(), Tsyncinprogressdialog::NormalHeight);
}

// Every audit accepted: the configuration is pulled, the progress window closes by
// itself, the labels show the pulled appliance, and the settings follow the pulled
// file, so confirming Setup afterwards keeps the server's lists, moment method and
// backup count.
TEST_P(SyncNowWith, CleanRunPullsTheConfigurationAndSetupKeepsIt)
{
    WriteLines("appliance.ini", {"[Appliance]", "IP=10.20.30.40", "MAC=00:11:22:33:44:55",
                                 "[Audit Configuration]", "MomentMethod=1", "AuditsToKeep=3", "[PCA]", "300=Hospital D|1 North",
                                 "[HCP Types]", "1=Physician", "2=Nurse", "3=Porter", "[Auditors]", "711=rtolver"});
    SaveTestAudit({.Session = "first", .Pass = 1});
    SaveTestAudit({.Session = "second", .Pass = 2, .Fail = 1});
    StartPeer();
    auto form = Open();
    // The server line names the address the syncs go to, and after a pull what the server says of itself.
    EXPECT_EQ(Text(form.get(), "talvenorip"), form->Settings().HostName);

    SyncWithLogin(*form, "rtolver", "s3cret-pass");

    Tsyncinprogressdialog &progress = form->SyncInProgressDialog();
    EXPECT_FALSE(progress.isVisible()) << progress.Lines().join("\n").toStdString();
    EXPECT_FALSE(progress.ExpandOnError());
    ASSERT_FALSE(progress.Lines().isEmpty());
    EXPECT_EQ(progress.Lines().last(), "Sync Complete");
    EXPECT_EQ(Peer.StoredSessions(), (QStringList{"first", "second"}));
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_FALSE(Find(form.get(), "auditscrollbox")->isVisible());
    EXPECT_EQ(Text(form.get(), "auditcontrolpanelcaption"), "No Audits on Tablet");
    EXPECT_EQ(Text(form.get(), "compliance"), "n/a");
    EXPECT_EQ(Text(form.get(), "talvenorip"), form->Settings().HostName + " (10.20.30.40)");
    EXPECT_EQ(Text(form.get(), "talvenormac"), "00:11:22:33:44:55");
    EXPECT_EQ(Text(form.get(), "syncauditlabel"), Tkivoform::FormatLastSyncTime(Now())); // the format: MainForm.LastSyncUsesTheSystemSeparators

    const QStringList pulledPCA = {"300=Hospital D|1 North"};
    const QStringList pulledHCP = {"1=Physician", "2=Nurse", "3=Porter"};
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), pulledPCA);
    EXPECT_EQ(form->Settings().PCAList, pulledPCA);
    EXPECT_EQ(form->Settings().HCPList, pulledHCP);

    // Setup opened from the window shows the pulled configuration, and OK writes it back unchanged.
    QStringList units, hcps;
    int moment = -1;
    WhenModalOpens([&](QWidget *setup) {
        units = Rows(setup, "unitlistview");
        hcps = Rows(setup, "hcplistview");
        moment = Find<QComboBox>(setup, "momentmethod")->currentIndex();
        Click(setup, "Button1");
    });
    Click(form.get(), "BitBtn2");
    EXPECT_EQ(units, QStringList{"300|Hospital D|1 North"});
    EXPECT_EQ(hcps, QStringList({"1|Physician", "2|Nurse", "3|Porter"}));
    EXPECT_EQ(moment, 1);
    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadSectionValues("PCA"), pulledPCA);
    EXPECT_EQ(ini.ReadSectionValues("HCP Types"), pulledHCP);
    EXPECT_EQ(ini.ReadInteger("Audit Configuration", "MomentMethod", -1), 1);
    EXPECT_EQ(ini.ReadInteger("Audit Configuration", "AuditsToKeep", -1), 3);
}
