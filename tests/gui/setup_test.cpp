/*
 * Checks the Setup dialog: what each sync method shows and allows, how the unit and HCP lists are
 * edited, and what reaches the settings and the ini file. Configure writes the ini file, loads
 * Settings from it and builds Audit. After that a test either calls Open and works on the dialog
 * directly, or queues a callback with WhenModalOpens and calls RunSetupDialog, which blocks until
 * the callback clicks OK or Cancel. Saved results are read back from disk, and questions to the
 * user are answered and recorded through Prompts.
 */
#include "support/guitest.h"

#include "deployment.h"
#include "foundation/kivosettings.h"
#include "main_ui/kivosetupform.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/inifile.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>
#include <memory>

using namespace kivo;
using kivo::test::TGuiTest;
using kivo::test::TUrlRecorder;

namespace {

class SetupDialog : public TGuiTest {
protected:
    void TearDown() override
    {
        // The dialog was given a raw pointer to Audit in Prepare, so it goes first, and both go
        // before the base class tears down.
        Dialog.reset();
        Audit.reset();
        TGuiTest::TearDown();
    }
    // A configuration with the given method, two PCAs and two HCP types; registered
    // audits in [Audit Headers].
    void Configure(int method, const QStringList &registered = {})
    {
        // Method 0 is the appliance, 1 is standalone. Two details carry later expectations: 274
        // has a second bar, which must survive loading and saving, and the HCP keys are out of
        // order, so the largest, 12, is not in the last entry.
        QStringList lines = {"[Sync]", "Host=http://10.1.2.3", "Method=" + QString::number(method), "[Options]",
                             "EmailAddress=audit@example.org", "WarnPendingAuditsOnExit=1", "FileFormat=1",
                             "EnforceUsernameMatching=0", "[PCA]", "268=Hospital A|3 West", "274=Hospital C|2|West",
                             "[HCP Types]", "12=Physician", "7=Nurse", "[Audit Headers]"};
        for (const QString &session : registered)
            lines << session + "=" + session + ".kivo";
        WriteLines("kivo2.ini", lines);
        // The file has to be complete by now, since LoadHost fills Settings from it. A test that
        // rewrites the file later must call LoadHost again.
        Settings.LoadHost();
        Audit = std::make_unique<TAuditObj>();
    }
    Tkivosetup *Open()
    {
        // Shows the dialog without blocking, so the test can go on working with it. The fixture
        // keeps ownership; the returned pointer is good until the next Open or the reset of
        // Dialog.
        Dialog = std::make_unique<Tkivosetup>();
        Dialog->Prepare(Settings, Audit.get());
        Dialog->show();
        QApplication::processEvents();
        return Dialog.get();
    }
    // Plain QWidget is enough to ask whether a control is enabled or visible; name the type where
    // its text, index or items are needed. The lookup uses Dialog, so callbacks for RunSetupDialog
    // call Find on the dialog they are passed instead.
    template <class T = QWidget>
    T *W(const QString &name) { return Find<T>(Dialog.get(), name); }
    bool TabShown(const QString &name)
    {
        // Asks the tab bar, not the page: a page that is not the current one is hidden even when
        // its tab can be clicked.
        auto *tabs = W<QTabWidget>("PageControl1");
        return tabs->isTabVisible(tabs->indexOf(W(name)));
    }
    // Gives a row as its columns joined by bars, such as "268|Hospital A|3 West". The base class
    // is named because this method hides the one with two parameters.
    QStringList Rows(const QString &list) { return TGuiTest::Rows(Dialog.get(), list); }
    void Trigger(const QString &action)
    {
        auto *a = Dialog->findChild<QAction *>(action);
        // A fatal assertion returns from this helper only; the calling test is marked as failed
        // but runs on.
        ASSERT_NE(a, nullptr) << action.toStdString();
        a->trigger();
    }
    static TIniFile Config() { return ReadConfig(); }
    // The hidden Demo command's key; a window shortcut needs its window active.
    static void PressDemoKey(QWidget *dialog)
    {
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        QTest::keyClick(dialog, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    }

    // Members are destroyed in reverse order, so Settings and Audit outlive the dialog that works
    // on them even without TearDown.
    TKivoSettings Settings;
    std::unique_ptr<TAuditObj> Audit;
    std::unique_ptr<Tkivosetup> Dialog;
};

// The Sync page shows the stored method; the method and the rest of the sync set-up
// can be changed exactly while no audit is registered.
TEST_F(SetupDialog, OpensWithTheStoredMethodLockedWhileAuditsWait)
{
    // The cases cross both methods with an empty and a filled registry, so effects of the method
    // and of the lock can be told apart.
    struct TCase {
        int Method;
        QStringList Registered;
    } cases[] = {{0, {}}, {1, {}}, {0, {"hospa3west15a"}}, {1, {"hospa3west15a", "hospa3west15b"}}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.Method << ", registered " << c.Registered.size());
        Configure(c.Method, c.Registered);
        Open();
        const bool standalone = c.Method == 1;
        const bool free = c.Registered.isEmpty();
        EXPECT_EQ(W<QTabWidget>("PageControl1")->currentWidget(), W("websync"));
        EXPECT_EQ(W<QComboBox>("syncmethod")->currentIndex(), c.Method);
        EXPECT_EQ(W<QComboBox>("syncmethod")->currentText(), standalone ? "Standalone" : "Talvenor");
        for (const char *name : {"syncmethod", "hostname", "emailaddress", "demobutton"})
            EXPECT_EQ(W(name)->isEnabled(), free) << name;
        // The button stays hidden in all four cases; the command is reached by its key, and the
        // button's enabled state goes with whether it may run.
        EXPECT_FALSE(W("demobutton")->isVisible());
        EXPECT_EQ(W<QLabel>("Label1")->text(), standalone ? "Email" : "Talvenor Appliance (IP)");
        EXPECT_EQ(W("hostname")->isVisible(), !standalone);
        EXPECT_EQ(W("emailaddress")->isVisible(), standalone);
        EXPECT_EQ(W("fileformat")->isEnabled(), standalone && free);
        // The file says FileFormat=1 in each case, but the appliance method shows entry 0
        // regardless.
        EXPECT_EQ(W<QComboBox>("fileformat")->currentIndex(), standalone ? 1 : 0);
        EXPECT_EQ(TabShown("unitstab"), standalone);
        EXPECT_EQ(TabShown("hcptab"), standalone);
        EXPECT_FALSE(TabShown("notestab"));
        EXPECT_TRUE(TabShown("TabSheet1") && TabShown("TabSheet3") && TabShown("TabSheet4"));
        EXPECT_TRUE(W<QLabel>("setupnote")->text().contains("cannot be modified if audits are still on the tablet"));
        EXPECT_EQ(W<QLineEdit>("hostname")->text(), "http://10.1.2.3");
        EXPECT_EQ(W<QLineEdit>("emailaddress")->text(), "audit@example.org");
        EXPECT_TRUE(W<QCheckBox>("warnpendingauditsonexit")->isChecked());
        EXPECT_FALSE(W<QCheckBox>("enforceusernamematching")->isChecked());
        EXPECT_FALSE(W<QCheckBox>("multipleinstances")->isChecked());
        EXPECT_EQ(Rows("unitlistview"), QStringList({"268|Hospital A|3 West", "274|Hospital C|2|West"}));
        EXPECT_EQ(Rows("hcplistview"), QStringList({"12|Physician", "7|Nurse"}));

        // OK with nothing touched keeps the stored method (and everything else).
        Dialog->CopyTo(Settings);
        EXPECT_EQ(Settings.FSyncMethod, c.Method);
        // The next Configure replaces Audit, so the dialog that points to the old one has to go
        // first.
        Dialog.reset();
        Audit.reset();
    }
}

// Changing the method runs SyncMethodChange: the page follows it both ways.
TEST_F(SetupDialog, ChangingTheMethodRearrangesThePage)
{
    Configure(0);
    Open();
    // Setting the index in code emits the change signal just as a user's choice does, so the page
    // can be checked straight away.
    W<QComboBox>("syncmethod")->setCurrentIndex(1);
    EXPECT_EQ(W<QLabel>("Label1")->text(), "Email");
    EXPECT_TRUE(W("emailaddress")->isVisible());
    EXPECT_FALSE(W("hostname")->isVisible());
    EXPECT_TRUE(W("fileformat")->isEnabled() && W("Label12")->isEnabled() && W("momentmethod")->isEnabled());
    EXPECT_TRUE(TabShown("unitstab") && TabShown("hcptab"));
    // Picks a format other than 0, so that the 0 expected after going back can only come from the
    // method change.
    W<QComboBox>("fileformat")->setCurrentIndex(2);

    W<QComboBox>("syncmethod")->setCurrentIndex(0);
    EXPECT_EQ(W<QLabel>("Label1")->text(), "Talvenor Appliance (IP)");
    EXPECT_TRUE(W("hostname")->isVisible());
    EXPECT_EQ(W<QComboBox>("fileformat")->currentIndex(), 0);
    EXPECT_FALSE(W("fileformat")->isEnabled());
    EXPECT_FALSE(TabShown("unitstab") || TabShown("hcptab"));
}

// OK copies every value back and saves it through SaveHost; Cancel changes nothing.
TEST_F(SetupDialog, OkStoresTheValuesAndCancelDoesNot)
{
    Configure(0);
    const QByteArray before = ReadBytes("kivo2.ini");
    // Queued before RunSetupDialog, which does not return until the dialog closes. Button2 is
    // Cancel and Button1 is OK, so a callback has to end with one of them for the call to return.
    WhenModalOpens([](QWidget *dialog) {
        Find<QLineEdit>(dialog, "hostname")->setText("http://10.9.9.9");
        Click(dialog, "Button2");
    });
    EXPECT_FALSE(RunSetupDialog(nullptr, Settings, *Audit));
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
    EXPECT_EQ(Settings.HostName, "http://10.1.2.3");

    WhenModalOpens([](QWidget *dialog) {
        Find<QComboBox>(dialog, "syncmethod")->setCurrentIndex(1);
        Find<QLineEdit>(dialog, "emailaddress")->setText("ward@example.org");
        Find<QComboBox>(dialog, "fileformat")->setCurrentIndex(2);
        Find<QComboBox>(dialog, "momentmethod")->setCurrentIndex(1);
        Find<QCheckBox>(dialog, "multipleinstances")->setChecked(true);
        Find<QCheckBox>(dialog, "warnpendingauditsonexit")->setChecked(false);
        Find<QCheckBox>(dialog, "enforceusernamematching")->setChecked(true);
        // Loads a 15-row preset, which replaces the two types from Configure; the checks on "HCP
        // Types" below expect exactly that list.
        dialog->findChild<QAction *>("MenuItem2")->trigger();
        Find<QLineEdit>(dialog, "facility")->setText("Hospital D");
        Find<QLineEdit>(dialog, "patientcarearea")->setText("5 North");
        Click(dialog, "unitsaddbutton");
        Click(dialog, "Button1");
    });
    EXPECT_TRUE(RunSetupDialog(nullptr, Settings, *Audit));

    const TIniFile ini = Config();
    // The host typed before Cancel left no trace: the second dialog started again from the stored
    // one and saved that.
    EXPECT_EQ(ini.ReadString("Sync", "Host", ""), "http://10.1.2.3");
    EXPECT_EQ(ini.ReadInteger("Sync", "Method", -1), 1);
    EXPECT_EQ(ini.ReadString("Options", "EmailAddress", ""), "ward@example.org");
    EXPECT_EQ(ini.ReadInteger("Options", "FileFormat", -1), 2);
    EXPECT_EQ(ini.ReadInteger("Audit Configuration", "MomentMethod", -1), 1);
    EXPECT_EQ(ini.ReadString("Options", "MultipleInstance", ""), "1");
    EXPECT_EQ(ini.ReadString("Options", "WarnPendingAuditsOnExit", ""), "0");
    EXPECT_EQ(ini.ReadString("Options", "EnforceUsernameMatching", ""), "1");
    EXPECT_EQ(ini.ReadInteger("Audit Configuration", "Pages", 0), 10) << "standalone forces 10 pages";
    const QStringList hcp = ini.ReadSectionValues("HCP Types");
    // Fatal, as the element accesses that follow need a list that is not shorter.
    ASSERT_EQ(hcp.size(), 15);
    EXPECT_EQ(hcp.first(), "1=Physician");
    EXPECT_EQ(hcp[2], "3=HCA/PSW");
    EXPECT_EQ(hcp.last(), "15=Personal Services");
    EXPECT_EQ(ini.ReadSectionValues("PCA"),
              QStringList({"268=Hospital A|3 West", "274=Hospital C|2|West", "275=Hospital D|5 North"}));
    EXPECT_EQ(Settings.FSyncMethod, smStandalone);
    EXPECT_EQ(Settings.HCPList, hcp);
}

TEST_F(SetupDialog, UnitsAddDeleteAndClear)
{
    Configure(1);
    Open();
    // Brings the units page to the front, since its fields are hidden while another page is
    // current.
    W<QTabWidget>("PageControl1")->setCurrentWidget(W("unitstab"));
    auto *add = W<QPushButton>("unitsaddbutton");
    EXPECT_FALSE(add->isEnabled());
    QTest::keyClicks(W("patientcarearea"), "4 South");
    EXPECT_FALSE(add->isEnabled()) << "an empty facility keeps Add disabled";
    QTest::keyClicks(W("facility"), "Hospital B");
    EXPECT_TRUE(add->isEnabled());
    Click(Dialog.get(), "unitsaddbutton");
    EXPECT_EQ(Rows("unitlistview").last(), "275|Hospital B|4 South") << "the largest ID plus 1";
    EXPECT_TRUE(W<QLineEdit>("facility")->text().isEmpty() && W<QLineEdit>("patientcarearea")->text().isEmpty());
    EXPECT_FALSE(add->isEnabled());

    // Delete without a selection deletes nothing.
    EXPECT_FALSE(W("pcadeletebutton")->isEnabled());
    // Called directly because a click on a disabled button does nothing; the slot has to cope with
    // an empty selection by itself.
    Dialog->pcadeletebuttonClick();
    EXPECT_EQ(Rows("unitlistview").size(), 3);

    auto *list = W<QTreeWidget>("unitlistview");
    // Row 0 is 268. Deleting it leaves the other keys as they are: rows are not renumbered.
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_TRUE(W("pcadeletebutton")->isEnabled());
    Click(Dialog.get(), "pcadeletebutton");
    EXPECT_EQ(Rows("unitlistview"), QStringList({"274|Hospital C|2|West", "275|Hospital B|4 South"}));

    Trigger("unitsclear");
    EXPECT_TRUE(Rows("unitlistview").isEmpty());
    W<QLineEdit>("facility")->setText("Hospital F");
    W<QLineEdit>("patientcarearea")->setText("6 West");
    Click(Dialog.get(), "unitsaddbutton");
    EXPECT_EQ(Rows("unitlistview"), QStringList{"1|Hospital F|6 West"}) << "an empty list starts at 1";
}

// A row added after a delete never repeats an ID, so OK keeps every row: with IDs
// taken from the row count, deleting the first of three rows and adding one gave the
// new row the last row's ID, and the save kept only one of the two.
TEST_F(SetupDialog, RowsAddedAfterADeleteAreAllKeptByOk)
{
    Configure(1);
    // Replaces the file that Configure wrote, with keys 1 to 3 in both lists. The Audit built
    // there stays in use; Settings is loaded again to match the new file.
    WriteLines("kivo2.ini", {"[Sync]", "Method=1", "[PCA]", "1=Hospital A|1 East", "2=Hospital A|2 East",
                             "3=Hospital A|3 East", "[HCP Types]", "1=Physician", "2=Nurse", "3=Porter"});
    Settings.LoadHost();
    WhenModalOpens([](QWidget *dialog) {
        for (const char *listName : {"unitlistview", "hcplistview"}) {
            auto *list = Find<QTreeWidget>(dialog, listName);
            // Delete acts on the current row, so this marks key 1 in each list for removal.
            list->setCurrentItem(list->topLevelItem(0));
        }
        Click(dialog, "pcadeletebutton");
        Click(dialog, "hcpdeletebutton");
        Find<QLineEdit>(dialog, "facility")->setText("Hospital B");
        Find<QLineEdit>(dialog, "patientcarearea")->setText("4 South");
        Click(dialog, "unitsaddbutton");
        Find<QLineEdit>(dialog, "hcpname")->setText("Volunteer");
        Click(dialog, "hcpaddbutton");
        // Two rows remain after the delete, so a key from the row count would be 3 again, while
        // the largest key plus 1 gives 4. The base-class Rows is used because the fixture's own
        // reads Dialog, which is not open here.
        EXPECT_EQ(TGuiTest::Rows(dialog, "unitlistview"),
                  QStringList({"2|Hospital A|2 East", "3|Hospital A|3 East", "4|Hospital B|4 South"}));
        EXPECT_EQ(TGuiTest::Rows(dialog, "hcplistview"), QStringList({"2|Nurse", "3|Porter", "4|Volunteer"}));
        Click(dialog, "Button1");
    });
    ASSERT_TRUE(RunSetupDialog(nullptr, Settings, *Audit));
    const TIniFile ini = Config();
    EXPECT_EQ(ini.ReadSectionValues("PCA"),
              QStringList({"2=Hospital A|2 East", "3=Hospital A|3 East", "4=Hospital B|4 South"}));
    EXPECT_EQ(ini.ReadSectionValues("HCP Types"), QStringList({"2=Nurse", "3=Porter", "4=Volunteer"}));
}

TEST_F(SetupDialog, HCPAddDeletePresetsAndClear)
{
    Configure(1);
    Open();
    auto *add = W<QPushButton>("hcpaddbutton");
    EXPECT_FALSE(add->isEnabled());
    QTest::keyClicks(W("hcpname"), "Porter");
    EXPECT_TRUE(add->isEnabled());
    Click(Dialog.get(), "hcpaddbutton");
    // The new key follows the largest one, 12, not the last row's 7.
    EXPECT_EQ(Rows("hcplistview"), QStringList({"12|Physician", "7|Nurse", "13|Porter"}));
    EXPECT_TRUE(W<QLineEdit>("hcpname")->text().isEmpty());
    EXPECT_FALSE(add->isEnabled());

    EXPECT_FALSE(W("hcpdeletebutton")->isEnabled());
    Dialog->hcpdeletebuttonClick();
    EXPECT_EQ(Rows("hcplistview").size(), 3);
    auto *list = W<QTreeWidget>("hcplistview");
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_TRUE(W("hcpdeletebutton")->isEnabled());
    Click(Dialog.get(), "hcpdeletebutton");
    EXPECT_EQ(Rows("hcplistview"), QStringList({"12|Physician", "13|Porter"}));

    // A preset replaces the whole list, however long it was.
    for (int i = 0; i < 18; ++i) {
        // Brings the list to 2 + 18 = 20 rows, more than the 15 of a preset, so rows left over
        // from the old list would show.
        W<QLineEdit>("hcpname")->setText(QString("Extra %1").arg(i));
        Click(Dialog.get(), "hcpaddbutton");
    }
    ASSERT_EQ(Rows("hcplistview").size(), 20);
    // The rows as the presets give them, spelling included.
    const struct {
        const char *Action;
        // Compared as a whole, keys included: a preset numbers its rows from 1, whatever keys were
        // in use before.
        QStringList Rows;
    } presets[] = {
        {"MenuItem1",
         {"1|Physician", "2|Nurse", "3|Medical Student", "4|Nursing Student", "5|Social Worker", "6|Pastoral Care",
          "7|IV Team/Blood Collection", "8|Physiotheropist", "9|Environmental Services", "10|Patient Transporter",
          "11|Radiology Tech", "12|Resporatory Therapist", "13|Dietician", "14|PSA, PSW, PCA", "15|Other"}},
        {"MenuItem2",
         {"1|Physician", "2|Nurse", "3|HCA/PSW", "4|Student", "5|Social Worker", "6|Pastoral Care",
          "7|Blood Collection/Lab/X-ray", "8|Therapy Staff (OT/Physio)", "9|House Keeping/Laundry Staff",
          "10|Volunteer", "11|Recreation Staff", "12|Sitter/Private Caregiver", "13|Dietary Staff", "14|Other",
          "15|Personal Services"}},
    };
    for (const auto &p : presets) {
        Trigger(p.Action);
        EXPECT_EQ(Rows("hcplistview"), p.Rows) << p.Action;
    }
    Trigger("MenuItem6");
    EXPECT_TRUE(Rows("hcplistview").isEmpty());
}

// Clear All removes the registered audits and every backup, only after Yes.
TEST_F(SetupDialog, ClearAllAsksFirst)
{
    Configure(1, {"hospa3west15a", "hospa3west15b"});
    // Two registered audits and a backup that no registry entry names should go; an autosave
    // without an entry, a file of another type beside a registered audit and a plain text file
    // should stay.
    for (const char *file : {"hospa3west15a.kivo", "hospa3west15b.kivo", "old.bak", "hospa3west15c.kivoautosave",
                             "hospa3west15a.talvenor", "notes.txt"})
        WriteLines(file, {"x"});
    Open();
    EXPECT_FALSE(W("syncmethod")->isEnabled());

    // Set before the click, because the question is put and answered from this list while the
    // click is still running.
    Prompts.Answers = {TPromptAnswer::Cancel};
    Click(Dialog.get(), "clearall");
    ASSERT_EQ(Prompts.Texts, QStringList{"Are you sure you want to remove all audits?. There is no undo !"});
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Warning);
    EXPECT_TRUE(QFile::exists("hospa3west15a.kivo") && QFile::exists("old.bak"));
    EXPECT_EQ(Config().ReadSection("Audit Headers").size(), 2);

    Prompts.Answers = {TPromptAnswer::Yes};
    Click(Dialog.get(), "clearall");
    EXPECT_TRUE(Config().ReadSection("Audit Headers").isEmpty());
    for (const char *gone : {"hospa3west15a.kivo", "hospa3west15b.kivo", "old.bak"})
        EXPECT_FALSE(QFile::exists(gone)) << gone;
    for (const char *kept : {"hospa3west15c.kivoautosave", "hospa3west15a.talvenor", "notes.txt"})
        EXPECT_TRUE(QFile::exists(kept)) << kept;
    EXPECT_EQ(Config().ReadSectionValues("HCP Types").size(), 2) << "only the registry is erased";
    EXPECT_TRUE(Dialog->isVisible()) << "the dialog stays open";
    // Nothing waits any more, so the sync set-up is free to change.
    EXPECT_TRUE(W("syncmethod")->isEnabled() && W("hostname")->isEnabled() && W("fileformat")->isEnabled());
}

const QString DemoQuestion = "Replace the whole configuration (settings, units, HCP types, auditors) with the "
                             "demonstration configuration?";

// Demo asks first, then writes the demonstration configuration; OK afterwards keeps its lists.
TEST_F(SetupDialog, DemoWritesTheDemonstrationConfiguration)
{
    Configure(1);
    Prompts.Answers = {TPromptAnswer::Yes};
    WhenModalOpens([this](QWidget *dialog) {
        auto *demo = Find<QPushButton>(dialog, "demobutton");
        EXPECT_TRUE(demo->isEnabled());
        EXPECT_FALSE(demo->isVisible());
        // The key works although the button is hidden. The command has finished when this returns,
        // so the fields and the file can be checked before OK is clicked.
        PressDemoKey(dialog);
        EXPECT_EQ(Prompts.Texts, QStringList{DemoQuestion});
        // The field shows the host with a scheme, while the file just written has the bare
        // address. OK copies the field back, so the saved host gains the scheme, as checked after
        // the dialog closes.
        EXPECT_EQ(Find<QLineEdit>(dialog, "hostname")->text(), "http://127.0.0.1");
        const TIniFile ini = ReadConfig();
        EXPECT_EQ(ini.ReadString("Sync", "Host", ""), "127.0.0.1");
        EXPECT_EQ(ini.ReadString("Sync", "UserName", ""), "rtolver");
        EXPECT_EQ(ini.ReadInteger("Audit Configuration", "Pages", 0), 3);
        EXPECT_EQ(ini.ReadSectionValues("PCA").size(), 8);
        // Configure had written EmailAddress, so its absence shows that the file was replaced as a
        // whole, not merged.
        EXPECT_FALSE(ini.ValueExists("Options", "EmailAddress"));
        Click(dialog, "Button1");
    });
    EXPECT_TRUE(RunSetupDialog(nullptr, Settings, *Audit));
    const TIniFile ini = Config();
    EXPECT_EQ(ini.ReadString("Sync", "Host", ""), "http://127.0.0.1");
    // The test started from method 1: the demonstration configuration brings its own method, and
    // OK must not write the old one back.
    EXPECT_EQ(ini.ReadInteger("Sync", "Method", -1), 0);
    EXPECT_EQ(ini.ReadSectionValues("HCP Types").size(), 15);
    // This spelling, with spaces around the slash, differs from the MenuItem1 preset, so it shows
    // that OK kept the demonstration list.
    EXPECT_EQ(ini.ReadString("HCP Types", "7", ""), "IV Team / Blood Collection");
    EXPECT_EQ(ini.ReadSectionValues("PCA").first(), "268=Hospital A|3 West");
    EXPECT_EQ(ini.ReadSectionValues("Moments").size(), 4);
    EXPECT_EQ(Settings.HCPList.size(), 15);
}

// No to the question leaves the file and the dialog as they were, by key and by button.
TEST_F(SetupDialog, DemoAnsweredNoChangesNothing)
{
    Configure(1);
    const QByteArray before = ReadBytes("kivo2.ini");
    Open();
    Prompts.Answers = {TPromptAnswer::No};
    PressDemoKey(Dialog.get());
    W<QPushButton>("demobutton")->click(); // unanswered: the default answer is No
    ASSERT_EQ(Prompts.Texts, QStringList({DemoQuestion, DemoQuestion}));
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Confirmation);
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
    EXPECT_FALSE(Dialog->ConfigurationReplaced());
    EXPECT_EQ(W<QLineEdit>("hostname")->text(), "http://10.1.2.3");
    EXPECT_EQ(Rows("hcplistview"), QStringList({"12|Physician", "7|Nurse"}));
}

TEST_F(SetupDialog, DemoIsUnavailableWhileAuditsWait)
{
    Configure(0, {"hospa3west15a"});
    const QByteArray before = ReadBytes("kivo2.ini");
    Open();
    PressDemoKey(Dialog.get());
    // A disabled button ignores click(), so neither the key nor the button may lead to a question
    // or a write.
    W<QPushButton>("demobutton")->click();
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
    EXPECT_TRUE(Prompts.Texts.isEmpty()) << "nothing to ask while the command is unavailable";
}

// The About page shows the version; the support link opens the remote-support address.
TEST_F(SetupDialog, AboutPageAndSupportLink)
{
    Configure(0);
    Open();
    // The label is filled when the About page becomes current, so it is still empty while the
    // dialog shows its first page.
    EXPECT_TRUE(W<QLabel>("versionlabel")->text().isEmpty());
    W<QTabWidget>("PageControl1")->setCurrentWidget(W("TabSheet4"));
    EXPECT_EQ(W<QLabel>("versionlabel")->text(), "4.12.2");
    EXPECT_EQ(W("Label11")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(W<QLabel>("Label11")->text(), "Click here to connect to Talvenor Support");

    TUrlRecorder recorder;
    const QUrl support(QString::fromUtf8(deployment::RemoteSupportURL));
    // Diverts the address to the recorder, so no browser or other program opens. QDesktopServices
    // keeps a pointer to the recorder, a local object, so the handler has to be unset before the
    // test ends.
    QDesktopServices::setUrlHandler(support.scheme(), &recorder, "Open");
    Click(Dialog.get(), "Label11");
    QDesktopServices::unsetUrlHandler(support.scheme());
    EXPECT_EQ(recorder.Opened, QList<QUrl>{support});
}

TEST_F(SetupDialog, FixedSizeCaptionAndButtons)
{
    Configure(0);
    Open();
    EXPECT_EQ(Dialog->objectName(), "kivosetup");
    EXPECT_EQ(Dialog->windowTitle(), "Setup");
    EXPECT_EQ(Dialog->size(), QSize(422, 399));
    EXPECT_EQ(W<QPushButton>("Button1")->text(), "OK");
    EXPECT_EQ(W<QPushButton>("Button2")->text(), "&Cancel");
    auto *tabs = W<QTabWidget>("PageControl1");
    QStringList captions;
    // Hidden tabs count too, so the units and HCP pages are listed although the appliance method
    // does not show them.
    for (int i = 0; i < tabs->count(); ++i)
        captions << tabs->widget(i)->objectName() + "=" + tabs->tabText(i);
    // The space after HCP is part of the caption, as is the one at the end of the last moment
    // entry below.
    EXPECT_EQ(captions, QStringList({"websync=Sync", "TabSheet1=Options", "TabSheet3=Restore", "unitstab=Units",
                                     "hcptab=HCP ", "notestab=Notes", "TabSheet4=About"}));
    QStringList formats, moments;
    for (int i = 0; i < 3; ++i) {
        formats << W<QComboBox>("fileformat")->itemText(i);
        moments << W<QComboBox>("momentmethod")->itemText(i);
    }
    EXPECT_EQ(formats, QStringList({"Talvenor", "iScrub Lite", "Just Clean Your Hands"}));
    EXPECT_EQ(moments, QStringList({"Four Moments (Just Clean Your Hands)", "Five Moments (WHO)",
                                    "Two Moments (Before and After Only) "}));
    EXPECT_EQ(W<QComboBox>("syncmethod")->count(), 2);
}

} // namespace

