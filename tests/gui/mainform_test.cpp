/*
 * Drives the main window as a user would and checks both what it shows and what it leaves on disk.
 * A test writes the configuration and audit files, opens the window, clicks controls by object
 * name or calls a handler directly, and then compares labels, the "Audit Headers" registry and the
 * files. Rows are addressed by position, so "session1", "pca1" and "check1" all belong to the
 * second entry. The configuration file is the state shared by test and window: write start-up
 * settings before Open(), and bring in later changes through auditupdateTimer(), UpdateAuditList()
 * or SetButtonOptions().
 */
#include "support/testaudits.h"
#include "support/guitest.h"
#include "support/loopbackserver.h"

#include "foundation/instancepool.h"
#include "main_ui/kivomainform.h"
#include "platform/inifile.h"
#include "sync/kivosyncstatus.h"
#include "sync_ui/kivosyncinprogressdialogbox.h"
#include "widgets/kivoimages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QLocale>
#include <QUrl>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

using namespace kivo;
using kivo::test::SaveTestAudit;
using kivo::test::TTestAudit;

// Files and registry entries written by one case are still there for the next case of the same
// test, so tests that loop over cases erase the "Audit Headers" section themselves before saving
// new audits.
class MainForm : public kivo::test::TGuiTest {
protected:
    void SetUp() override
    {
        // The base setup goes first, and the configuration is in place before any window exists,
        // because the window takes its instance number and settings from it while starting.
        TGuiTest::SetUp();
        kivo::test::WriteTestConfiguration();
    }
    // A shown main window; the list is built by the first show.
    std::unique_ptr<Tkivoform> Open()
    {
        auto form = std::make_unique<Tkivoform>();
        form->resize(783, 600);
        form->show();
        // Lets the events raised by show() run, so that a test measures and clicks a window that
        // has settled.
        QApplication::processEvents();
        return form;
    }
    // Returns null when there is no such label, which the tests use to prove that a row or its
    // state icon is gone; check the result before using it where the label may be absent.
    static QLabel *Label(QObject *root, const QString &name) { return root->findChild<QLabel *>(name); }
    static QString Text(QObject *root, const QString &name)
    {
        QLabel *l = Find<QLabel>(root, name);
        // The marker keeps an absent label apart from one that exists with an empty text. Checks
        // for an unreadable audit's blank figures depend on that difference.
        return l ? l->text() : QString("<missing>");
    }
    static void WriteConfig(const QString &section, const QString &key, const QString &value)
    {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString(section, key, value); });
    }
    // Gives the keys of the registry section, which are session names. Tests compare the whole
    // list, so the order of registration counts as well as the names.
    static QStringList Registered() { return ReadConfig().ReadSection("Audit Headers"); }
    static void WriteGarbage(const QString &file)
    {
        QFile f(file);
        // ASSERT_TRUE only leaves this helper, not the calling test, and it compiles here because
        // the helper returns void. The file is flushed and closed when f goes out of scope.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("this is no audit file");
    }
    // A registered audit and a backup "old" (AllowRestore set), in recover mode.
    std::unique_ptr<Tkivoform> OpenInRecoverMode()
    {
        // Must be set before the window opens, because it decides whether the recover button is
        // enabled and can be clicked below.
        WriteConfig("Audit Configuration", "AllowRestore", "1");
        SaveTestAudit({.Session = "old", .Pass = 2, .Fail = 2});
        // QFile::rename() does not overwrite an existing file, so a backup left by an earlier call
        // in the same test has to go first.
        QFile::remove("old.bak");
        // EXPECT is used instead of ASSERT because GoogleTest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(QFile::rename("old.kivo", "old.bak"));
        // SaveTestAudit() registered "old"; the entry is taken back here so that this audit exists
        // as a backup alone.
        WriteConfig("Audit Headers", "old", "");
        // The two lists now differ in exactly one name: "live" can come only from the audit list
        // and "old" only from the backup list. The callers tell the modes apart by what session0
        // shows.
        SaveTestAudit({.Session = "live", .Pass = 1});
        auto form = Open();
        Click(form.get(), "recyclebutton");
        EXPECT_TRUE(form->RecoverMode());
        return form;
    }
    // Counterpart of OpenInRecoverMode(): caption, background colour and rows must all have gone
    // back together, with "live" as the single entry. A mode flag that changed without a rebuild
    // of the list would fail on session0.
    static void ExpectAuditList(Tkivoform *form)
    {
        EXPECT_FALSE(form->RecoverMode());
        EXPECT_EQ(Text(form, "auditpanellabel"), "Audits to Sync");
        EXPECT_EQ(Find(form, "auditscrollbox")->palette().color(QPalette::Window), QColor(Qt::white));
        EXPECT_EQ(Text(form, "session0"), "live");
        EXPECT_EQ(Label(form, "session1"), nullptr);
    }
};

// Opening and closing the window returns the instance number it took.
TEST_F(MainForm, StartAndCloseLeavesTheInstancePoolAsItWas)
{
    // Occupies number 1 with a time stamp twelve hours old, so the window has to pass over it. It
    // takes 2, which the label shows as 3.
    WriteConfig("Instance", "1", QString::number(Now() - 0.5));
    // Values are compared as well as keys, so the entry that was there before must keep its own
    // time stamp when the window hands back its number.
    const QStringList before = ReadConfig().ReadSectionValues("Instance");
    {
        auto form = Open();
        EXPECT_EQ(Text(form.get(), "instancecount"), "Instance : 3") << "the lowest free of 1..50, shown plus one";
        EXPECT_EQ(ReadConfig().ReadSection("Instance").size(), 2);
        form->close();
    }
    EXPECT_EQ(ReadConfig().ReadSectionValues("Instance"), before);
}

// With the pool full the window still gets constructed, but it warns and does not stay open.
TEST_F(MainForm, NoFreeInstanceNumberShowsTheMessageAndCloses)
{
    // The loop includes both 0 and MaxInstances, leaving no number at either end of the range for
    // the window to take.
    UpdateConfig([](TIniFile &ini) {
        for (int i = 0; i <= MaxInstances; ++i)
            ini.WriteFloat("Instance", QString::number(i), Now() - 0.1);
    });
    auto form = Open();
    QApplication::processEvents();
    ASSERT_FALSE(Prompts.Texts.isEmpty());
    EXPECT_EQ(Prompts.Texts.last(), InstancePoolExhaustedMessage());
    EXPECT_EQ(Prompts.Kinds.back(), TPromptKind::Warning);
    EXPECT_FALSE(form->isVisible());
}

// With nothing registered the list area is hidden and a caption takes its place. Compliance reads
// "n/a" and not "0 %", since no observation exists to calculate from.
TEST_F(MainForm, EmptyRegistryShowsThePanelCaption)
{
    auto form = Open();
    EXPECT_FALSE(Find(form.get(), "auditscrollbox")->isVisible());
    EXPECT_EQ(Text(form.get(), "auditcontrolpanelcaption"), "No Audits on Tablet");
    EXPECT_FALSE(Find(form.get(), "editbutton")->isEnabled());
    EXPECT_EQ(Text(form.get(), "compliance"), "n/a");
    EXPECT_EQ(Text(form.get(), "syncauditlabel"), "Never");
    EXPECT_EQ(Text(form.get(), "versionlabel"), "Hand Hygiene Auditing and Reporting System");
    EXPECT_FALSE(Find(form.get(), "ReSyncMessageBanner")->isVisible());
}

// Entries keep their registry position; a missing and an unreadable file are listed
// under their registry key, marked, without figures.
TEST_F(MainForm, ListEntriesTheirTextsAndPositions)
{
    // The five entries mix good and bad files on purpose: positions 1 and 3 cannot be loaded, and
    // the good ones around them must not move up. Each row is 70 pixels high from a start of 10,
    // so position 4 lies at 10 + 4 * 70 = 290.
    SaveTestAudit({.Session = "first", .Pass = 3, .Fail = 1, .Start = Now() - 1.0});
    WriteConfig("Audit Headers", "missing", "missing.kivo");
    SaveTestAudit({.Session = "third", .Pass = 1, .Fail = 3, .Auditor = 709, .Restored = true});
    WriteConfig("Audit Headers", "broken", "broken.kivo");
    QFile broken("broken.kivo");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("this is no audit file");
    // The file object lives until the end of the test, so it is closed here to make sure that the
    // bytes are on disk before the window reads them.
    broken.close();
    SaveTestAudit({.Session = "fifth", .Pass = 0, .Fail = 0, .Start = Now() - 10});

    auto form = Open();
    QWidget *list = Find(form.get(), "auditscrollbox");
    ASSERT_TRUE(list && list->isVisible());
    EXPECT_EQ(Text(list, "session0"), "first");
    EXPECT_EQ(Label(list, "session0")->y(), 10);
    EXPECT_EQ(Text(list, "session1"), "missing");
    EXPECT_EQ(Label(list, "session1")->y(), 80);
    EXPECT_EQ(Text(list, "pca1"), "(missing) missing.kivo");
    EXPECT_EQ(Text(list, "session2"), "third");
    EXPECT_EQ(Label(list, "session2")->y(), 150);
    EXPECT_EQ(Text(list, "session3"), "broken");
    EXPECT_EQ(Text(list, "pca3"), "(unreadable) broken.kivo");
    EXPECT_EQ(Label(list, "pca3")->toolTip(), "broken.kivo could not be read");
    // Text() would return "<missing>" for an absent label, so these checks also prove that the
    // labels of an unreadable audit exist and are merely blank.
    for (const char *figure : {"timelabel3", "auditorobserver3", "complabel3"})
        EXPECT_EQ(Text(list, figure), "") << figure;
    EXPECT_EQ(Label(list, "state3")->property("Icon").toInt(), 0) << "no state icon";
    EXPECT_EQ(Label(list, "session4")->y(), 290);
    // The Tag holds the registry position, 2 here, even though an entry before it could not be
    // loaded.
    EXPECT_EQ(Label(list, "session2")->property("Tag").toInt(), 2);

    // The expected texts belong to a test clock standing at 10:15 AM on 15 December 2026. One day
    // back is "Yesterday", the same day shows the time, and ten days back shows the date, day
    // first: 05/12/26.
    EXPECT_EQ(Text(list, "timelabel0"), "Yesterday");
    EXPECT_EQ(Text(list, "timelabel2"), "10:15 AM");
    EXPECT_EQ(Text(list, "timelabel4"), "05/12/26");
    EXPECT_EQ(Text(list, "pca0"), "Hospital A | 3 West");
    EXPECT_EQ(Label(list, "pca0")->toolTip(), "Facility : Hospital A\r\nPCA      : 3 West");
    EXPECT_EQ(Text(list, "auditorobserver0"), "rtolver");
    EXPECT_EQ(Text(list, "auditorobserver2"), "sdanvik");
    EXPECT_EQ(Text(list, "complabel0"), "(3/4) 75 %");
    EXPECT_EQ(Text(list, "complabel2"), "(1/4) 25 %");
    // An audit without observations shows 0 % in its own row; only the composite figure uses "n/a"
    // for that.
    EXPECT_EQ(Text(list, "complabel4"), "(0/0) 0 %");
    EXPECT_EQ(Label(list, "state0")->property("Icon").toInt(), 1) << "pending";
    EXPECT_EQ(Label(list, "state2")->property("Icon").toInt(), 2) << "restored";

    // Geometry of one entry against the list width.
    QLabel *session = Label(list, "session0");
    QLabel *time = Label(list, "timelabel0");
    QLabel *pca = Label(list, "pca0");
    QLabel *comp = Label(list, "complabel0");
    // Both right-aligned labels are measured from the content widget inside the scroll area and
    // end 23 pixels before its right edge, so the checks hold for whatever width the content has.
    const int w = Find(list, "auditscrollboxcontent")->width();
    EXPECT_EQ(time->x() + time->width(), w - 23);
    EXPECT_EQ(time->y() + time->height(), session->y() + session->height());
    EXPECT_EQ(pca->y(), session->y() + session->height() + 1);
    EXPECT_EQ(pca->width(), w - 40);
    EXPECT_EQ(Label(list, "state0")->y(), pca->y());
    EXPECT_EQ(Label(list, "state0")->x(), 2);
    EXPECT_EQ(comp->x() + comp->width(), w - 23);
    // The spacer starts 4 pixels below the compliance label and closes the entry.
    EXPECT_EQ(Find(list, "spacer0")->y(), comp->y() + comp->height() + 4);
    EXPECT_EQ(Label(list, "timelabel0")->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_TRUE(session->font().bold() && session->font().underline());
    EXPECT_EQ(session->font().pointSize(), 10);

    // Composite over the audits that loaded: 4 of 8.
    EXPECT_EQ(Text(form.get(), "compliance"), "50 %");
    EXPECT_TRUE(Find(form.get(), "editbutton")->isEnabled());
}

// Three forms by age: a time for today, "Yesterday" or a weekday up to exactly seven days, and a
// date beyond that.
TEST_F(MainForm, TimeLabelByAge)
{
    // The day changes at midnight, not after 24 hours. At 10:15 AM, 10.25 hours back is 12:00 AM
    // today, and a quarter of an hour more is already "Yesterday". An age of 7.0 days still gives
    // the weekday, while 7.01 gives the date although both fall on 8 December. A negative age is a
    // time to come: 0.1 day is 2 h 24 min, hence 12:39 PM.
    struct Case {
        double AgeDays;
        QString Expected;
    } cases[] = {
        {0.0, "10:15 AM"},   {10.25 / 24, "12:00 AM"}, {10.5 / 24, "Yesterday"},
        {4.0, "Friday"},     {7.0, "Tuesday"},         {7.01, "08/12/26"},
        {8.0, "07/12/26"},   {-0.1, "12:39 PM"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Tkivoform::FormatTimeDateLabel(Now() - c.AgeDays), c.Expected) << c.AgeDays;
}

// The text is cut by an estimate from the average character width and not by measuring the text
// itself.
TEST_F(MainForm, LongFacilityTextIsCutWithDots)
{
    // With "Hospital A | " in front the full text has 13 + 80 = 93 characters.
    const QString area(80, QChar('x'));
    SaveTestAudit({.Session = "long", .Pass = 1, .Area = area});
    auto form = Open();
    QLabel *pca = Label(form.get(), "pca0");
    ASSERT_TRUE(pca);
    const QString full = "Hospital A | " + area;
    const QString sample = "|&/\\ abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Repeats the estimate: label width divided by the average advance over the sample's
    // characters, rounded down. The sample must match the one the window uses, or the two lengths
    // drift apart.
    const int fit = int(pca->width() / (pca->fontMetrics().horizontalAdvance(sample) / double(sample.size())));
    // Makes sure that the label is too narrow for the text; otherwise nothing would be cut and the
    // next check would mean nothing.
    ASSERT_LT(fit, full.size());
    // Five characters more than the estimate are kept before the dots.
    EXPECT_EQ(pca->text(), full.left(fit + 5) + "...");
    EXPECT_EQ(Tkivoform::LimitString(pca, "short"), "short");
}

// Composite compliance: "n/a" only when nothing was observed.
TEST_F(MainForm, CompositeCompliance)
{
    struct Case {
        std::vector<std::pair<int, int>> Audits; // pass, fail
        QString Expected;
    } cases[] = {
        {{{3, 1}, {1, 3}}, "50 %"},
        {{{0, 0}}, "n/a"},
        {{{0, 4}, {0, 2}}, "0 %"},
        {{{1, 100}, {0, 100}}, "0 %"}, // 0.5 % rounds to 0 and still shows
        {{{1, 1}, {0, 0}}, "50 %"},
        {{{2, 1}}, "67 %"},
        {{{1, 7}}, "12 %"}, // 12.5: halves go to the even neighbour
    };
    for (const Case &c : cases) {
        // Clears the entries of the previous case, whose audits would otherwise be added into this
        // one's sum.
        UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
        int i = 0;
        // The composite adds up passes and observations over all audits and does not average their
        // percentages: {3, 1} and {1, 3} make 4 of 8, and {1, 1} with an empty audit stays at 1 of
        // 2.
        for (auto [pass, fail] : c.Audits)
            SaveTestAudit({.Session = QString("a%1").arg(i++), .Pass = pass, .Fail = fail});
        auto form = Open();
        EXPECT_EQ(Text(form.get(), "compliance"), c.Expected);
    }
}

// Opens the second entry first and then the first one, so that the comment panel has to disappear
// again after it has been shown.
TEST_F(MainForm, DetailsOfAnEntry)
{
    SaveTestAudit({.Session = "plain", .Pass = 2, .Fail = 1});
    // Auditor 0 is displayed as "admin", and the afternoon time checks the twelve-hour form with
    // seconds: 16:05:09 becomes 04:05:09 PM.
    SaveTestAudit({.Session = "noted", .Pass = 1, .Fail = 1, .Start = EncodeDateTime(2026, 12, 14, 16, 5, 9),
                   .Auditor = 0, .Comment = "late"});
    auto form = Open();
    QWidget *details = Find(form.get(), "auditdetails");
    EXPECT_FALSE(details->isVisible());
    Click(form.get(), "session1");
    ASSERT_TRUE(details->isVisible());
    EXPECT_TRUE(Find(form.get(), "summary")->isVisible());
    EXPECT_EQ(Text(form.get(), "sessionnamedetail"), "noted");
    EXPECT_EQ(Text(form.get(), "facilitydetail"), "Hospital A");
    EXPECT_EQ(Text(form.get(), "patientcareareadetail"), "3 West");
    EXPECT_EQ(Text(form.get(), "auditordetail"), "admin");
    EXPECT_EQ(Text(form.get(), "auditdatedetail"), "Mon Dec 14, 2026 04:05:09 PM");
    EXPECT_EQ(Text(form.get(), "commentdetail"), "late");
    EXPECT_TRUE(Find(form.get(), "commentpanel")->isVisible());
    EXPECT_EQ(Text(form.get(), "compliancedetail"), "50 %");
    // Passes out of all observations: one pass and one fail give 1 of 2.
    EXPECT_EQ(Text(form.get(), "compliancepassdetail"), "(1 of 2)");

    Click(form.get(), "session0");
    EXPECT_EQ(Text(form.get(), "sessionnamedetail"), "plain");
    EXPECT_EQ(Text(form.get(), "compliancedetail"), "67 %");
    // This audit has no comment, so the panel and its caption must both go; a leftover "late"
    // would seem to belong to this audit.
    EXPECT_FALSE(Find(form.get(), "commentpanel")->isVisible());
    EXPECT_FALSE(Find(form.get(), "commentlabel")->isVisible());

    Click(form.get(), "auditscrollboxcontent");
    EXPECT_FALSE(details->isVisible());
    EXPECT_FALSE(Find(form.get(), "summary")->isVisible());
}

// A refresh fills the controls a position already has: what changed on disk shows, a
// file that no longer loads loses its figures, a position that no longer exists loses
// every control.
TEST_F(MainForm, RefreshShowsWhatChangedSinceTheLastList)
{
    SaveTestAudit({.Session = "a", .Pass = 1, .Fail = 1});
    SaveTestAudit({.Session = "b", .Pass = 2});
    SaveTestAudit({.Session = "c", .Pass = 3});
    auto form = Open();
    ASSERT_EQ(Text(form.get(), "session2"), "c");

    // Saves over the same session name, so the entry keeps position 0 while its figures, auditor,
    // area and state all change.
    SaveTestAudit({.Session = "a", .Pass = 0, .Fail = 4, .Auditor = 709, .Area = "2 South", .Restored = true});
    QFile broken("b.kivo");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("no longer an audit");
    broken.close();
    // Only the registry entry goes. The file of "c" stays on disk, so it is the registry that
    // decides what is listed.
    WriteConfig("Audit Headers", "c", "");
    form->UpdateAuditList();

    EXPECT_EQ(Text(form.get(), "session0"), "a");
    EXPECT_EQ(Text(form.get(), "complabel0"), "(0/4) 0 %");
    EXPECT_EQ(Text(form.get(), "auditorobserver0"), "sdanvik");
    EXPECT_EQ(Label(form.get(), "pca0")->toolTip(), "Facility : Hospital A\r\nPCA      : 2 South");
    EXPECT_EQ(Label(form.get(), "state0")->property("Icon").toInt(), 2) << "restored";
    EXPECT_EQ(Text(form.get(), "session1"), "b");
    EXPECT_EQ(Text(form.get(), "pca1"), "(unreadable) b.kivo");
    for (const char *figure : {"timelabel1", "auditorobserver1", "complabel1"})
        EXPECT_EQ(Text(form.get(), figure), "") << figure;
    EXPECT_EQ(Label(form.get(), "state1")->property("Icon").toInt(), 0);
    // Looked up as QWidget so that one loop covers all the control kinds of a row, whatever their
    // class. Any survivor would stand below the list as a remnant of the third entry.
    for (const char *name : {"session", "timelabel", "pca", "state", "auditorobserver", "complabel", "spacer"})
        EXPECT_EQ(form->findChild<QWidget *>(QString::fromLatin1(name) + "2"), nullptr) << name << " of the unregistered audit";
    // Only "a" can be loaded now: 0 of 4 observations passed. That is "0 %" and not "n/a", because
    // something was observed.
    EXPECT_EQ(Text(form.get(), "compliance"), "0 %");
}

// Edit mode: tick boxes replace the icons; Delete moves the ticked audit to the backups.
TEST_F(MainForm, EditModeDeletesTickedAudits)
{
    SaveTestAudit({.Session = "keep", .Pass = 1});
    SaveTestAudit({.Session = "drop", .Pass = 1});
    auto form = Open();
    Click(form.get(), "editbutton");
    EXPECT_TRUE(form->EditMode());
    EXPECT_TRUE(Find(form.get(), "editpanel")->isVisible());
    EXPECT_FALSE(Find(form.get(), "syncpanel1")->isVisible());
    EXPECT_FALSE(Find(form.get(), "recyclebutton")->isVisible());
    EXPECT_EQ(Label(form.get(), "state0"), nullptr);
    auto *check = Find<QCheckBox>(form.get(), "check1");
    ASSERT_TRUE(check);
    // The tick box takes the place of the state icon: the same left edge of 2 and the same top as
    // the facility line.
    EXPECT_EQ(check->geometry(), QRect(2, Label(form.get(), "pca1")->y(), 20, 20));
    // Delete becomes available with the first tick, so it cannot be pressed with nothing chosen.
    EXPECT_FALSE(Find(form.get(), "deletebutton")->isEnabled());
    check->setChecked(true);
    EXPECT_TRUE(Find(form.get(), "deletebutton")->isEnabled());
    Click(form.get(), "deletebutton");

    EXPECT_EQ(Registered(), QStringList{"keep"});
    EXPECT_TRUE(QFile::exists("drop.bak"));
    EXPECT_FALSE(QFile::exists("drop.kivo"));
    EXPECT_EQ(Text(form.get(), "session0"), "keep");
    // The list was rebuilt and the second row has gone with its audit.
    EXPECT_EQ(Label(form.get(), "session1"), nullptr);
    EXPECT_TRUE(form->EditMode()) << "an audit and a backup remain";

    Click(form.get(), "Button9");
    EXPECT_FALSE(form->EditMode());
    EXPECT_TRUE(Find(form.get(), "syncpanel1")->isVisible());
    // Leaving edit mode brings the state icons back, which were removed and not just hidden when
    // it began.
    EXPECT_NE(Label(form.get(), "state0"), nullptr);
}

// A registered audit whose file is garbage or missing is listed, can be ticked and
// deleted: the garbage is moved aside to its backup and both leave the registry.
TEST_F(MainForm, UnreadableAuditsCanBeTickedAndDeleted)
{
    SaveTestAudit({.Session = "first", .Pass = 1});
    WriteConfig("Audit Headers", "broken", "broken.kivo");
    WriteGarbage("broken.kivo");
    WriteConfig("Audit Headers", "gone", "gone.kivo");
    // A readable audit after the two bad ones shows that deleting positions 1 and 2 takes exactly
    // those and moves "last" up from 3 to 1.
    SaveTestAudit({.Session = "last", .Pass = 1});
    auto form = Open();
    Click(form.get(), "editbutton");
    ASSERT_EQ(Text(form.get(), "session1"), "broken");
    ASSERT_EQ(Text(form.get(), "session2"), "gone");
    Find<QCheckBox>(form.get(), "check1")->setChecked(true);
    Find<QCheckBox>(form.get(), "check2")->setChecked(true);
    Click(form.get(), "deletebutton");

    EXPECT_EQ(Registered(), QStringList({"first", "last"}));
    EXPECT_FALSE(QFile::exists("broken.kivo"));
    // The bytes are compared, so a backup that was written anew or left empty would not pass.
    EXPECT_EQ(ReadBytes("broken.bak"), QByteArray("this is no audit file")) << "moved aside, not lost";
    EXPECT_EQ(Text(form.get(), "session0"), "first");
    EXPECT_EQ(Text(form.get(), "session1"), "last");
    EXPECT_EQ(Label(form.get(), "session2"), nullptr);
    EXPECT_EQ(Label(form.get(), "session3"), nullptr);
}

// Summary writes the page of the audit whose details are shown, whatever a rebuild did
// to the positions; when that audit is gone the details go too.
TEST_F(MainForm, SummaryWritesThePageOfTheAuditShown)
{
    struct TCase {
        QString Removed;
        // Position 1 is clicked each time. Removing "ward-a" moves "ward-b" to 0 and puts "ward-c"
        // at 1, so a summary that went by position would write the wrong page. Removing "ward-c"
        // shifts nothing.
        QString Page; // empty: details hidden, no page
    } cases[] = {{"ward-a", "ward-b"}, {"ward-b", ""}, {"ward-c", "ward-b"}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Removed.toStdString());
        UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
        // Without this, a page left by the previous case could pass for the one this case should
        // write.
        QFile::remove("auditsummary.htm");
        for (const char *session : {"ward-a", "ward-b", "ward-c"})
            SaveTestAudit({.Session = session, .Pass = 1});
        auto form = Open();
        Click(form.get(), "session1");
        ASSERT_EQ(Text(form.get(), "sessionnamedetail"), "ward-b");

        WriteConfig("Audit Headers", c.Removed, "");
        form->auditupdateTimer(); // the registry count changed: the list is rebuilt

        kivo::test::TUrlRecorder pages;
        // While this handler is set, file URLs go to the recorder's Open slot and no browser is
        // started.
        QDesktopServices::setUrlHandler("file", &pages, "Open");
        // click() has an effect on a hidden button too, as long as it is enabled. In the "ward-b"
        // case it therefore tests the handler itself and not just that the button is out of sight.
        Find<QPushButton>(form.get(), "summary")->click();
        QDesktopServices::unsetUrlHandler("file");
        if (c.Page.isEmpty()) {
            EXPECT_FALSE(Find(form.get(), "auditdetails")->isVisible());
            EXPECT_FALSE(Find(form.get(), "summary")->isVisible());
            EXPECT_TRUE(pages.Opened.isEmpty());
            continue;
        }
        EXPECT_TRUE(Find(form.get(), "auditdetails")->isVisible());
        ASSERT_EQ(pages.Opened.size(), 1);
        const QByteArray page = ReadBytes(pages.Opened[0].toLocalFile());
        // The page must name the audit shown and neither of its neighbours, so a page that covered
        // the whole list would fail as well.
        EXPECT_TRUE(page.contains(c.Page.toLatin1()));
        for (const char *other : {"ward-a", "ward-c"})
            EXPECT_FALSE(page.contains(other)) << other;
    }
}

// The whole entry opens its details, whichever label is clicked; the list background,
// also below the last entry, hides them.
TEST_F(MainForm, ClicksOnAnEntryAndOnTheBackground)
{
    SaveTestAudit({.Session = "plain", .Pass = 2, .Fail = 1});
    SaveTestAudit({.Session = "other", .Pass = 1, .Fail = 1, .Auditor = 709});
    auto form = Open();
    QWidget *details = Find(form.get(), "auditdetails");
    QWidget *viewport = Find<QScrollArea>(form.get(), "auditscrollbox")->viewport();
    QWidget *content = Find(form.get(), "auditscrollboxcontent");
    // The last click of the test lands 5 pixels above the bottom of the viewport. That is
    // background only if the entries end well before it.
    ASSERT_LT(content->height() + 20, viewport->height()) << "room below the entries";
    for (const char *name : {"session", "timelabel", "pca", "state", "auditorobserver", "complabel"}) {
        Click(form.get(), "auditscrollboxcontent"); // between the entries' top and the first one
        ASSERT_FALSE(details->isVisible());
        // Going from row 1 to row 0 without closing the details in between shows that a click on
        // another entry switches them and does not hide them.
        Click(form.get(), QString::fromLatin1(name) + "1");
        EXPECT_TRUE(details->isVisible()) << name;
        EXPECT_EQ(Text(form.get(), "sessionnamedetail"), "other") << name;
        Click(form.get(), QString::fromLatin1(name) + "0");
        EXPECT_EQ(Text(form.get(), "sessionnamedetail"), "plain") << name;
    }
    // Inside the entry but on no label: the entry still.
    Click(form.get(), "auditscrollboxcontent");
    QLabel *time = Label(form.get(), "timelabel1");
    // Four pixels left of the time lies in the gap after the short session name. The event goes
    // straight to the content widget, so the entry has to be found from the position, not from a
    // label.
    QTest::mouseClick(content, Qt::LeftButton, {}, QPoint(time->x() - 4, time->y() + time->height() / 2));
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(Text(form.get(), "sessionnamedetail"), "other");

    // This click goes to the viewport, which lies outside the content widget here, so it takes
    // another way than the background clicks above.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() / 2, viewport->height() - 5));
    EXPECT_FALSE(details->isVisible());
    EXPECT_FALSE(Find(form.get(), "summary")->isVisible());
}

// A session name longer than the room before the time is cut in the middle with "..."
// and keeps a gap to the time; its hint and Delete use the whole name.
TEST_F(MainForm, LongSessionNameKeepsAGapBeforeTheTime)
{
    // Both names begin alike, so the beginning alone does not tell them apart; the end of the
    // longer one has to remain visible.
    const QString names[] = {"H0711-L15a080640-0", "H0711-L15a080640-0-Ward-3-West-Extended-Observation"};
    for (const QString &name : names)
        SaveTestAudit({.Session = name, .Pass = 1});
    auto form = Open();
    for (int i = 0; i < 2; ++i) {
        QLabel *session = Label(form.get(), QString("session%1").arg(i));
        QLabel *time = Label(form.get(), QString("timelabel%1").arg(i));
        ASSERT_TRUE(session && time);
        EXPECT_EQ(time->text(), "10:15 AM");
        // At least 8 pixels must stay free between the right edge of the name and the left edge of
        // the time.
        EXPECT_GE(time->x() - (session->x() + session->width()), 8) << names[i].toStdString();
        EXPECT_GE(session->width(), session->fontMetrics().horizontalAdvance(session->text()))
            << "the text shown fits its label";
        // The hint carries the full name for every entry, whether or not its label had to be cut.
        EXPECT_EQ(session->toolTip(), names[i]);
    }
    // Cut in the middle: the beginning and the end of the name stay readable.
    const QString shown = Text(form.get(), "session1");
    // The mark is the single character U+2026 and not three dots, so the rest of the name starts
    // at cut + 1.
    const qsizetype cut = shown.indexOf(QChar(0x2026));
    // Rules out -1, where nothing was cut, and 0, where nothing of the beginning would be left.
    ASSERT_GT(cut, 0) << shown.toStdString();
    EXPECT_TRUE(names[1].startsWith(shown.left(cut)));
    EXPECT_TRUE(names[1].endsWith(shown.mid(cut + 1)));
    EXPECT_FALSE(shown.mid(cut + 1).isEmpty());

    Click(form.get(), "editbutton");
    Find<QCheckBox>(form.get(), "check1")->setChecked(true);
    Click(form.get(), "deletebutton");
    EXPECT_EQ(Registered(), QStringList{names[0]});
    // The backup bears the whole name, so Delete does not work from the shortened label text.
    EXPECT_TRUE(QFile::exists(names[1] + ".bak"));
}

// Recover mode ends when its button goes: Setup changes the method, or a sync takes
// away the permission; otherwise nothing could switch the list back.
TEST_F(MainForm, RecoverModeEndsWhenItsButtonGoes)
{
    {
        auto form = OpenInRecoverMode();
        // Has to be arranged before the click below: the dialog is modal, so that click does not
        // return until the dialog has closed.
        WhenModalOpens([](QWidget *setup) {
            // Index 1 is the method without a recover button, the same setting that
            // ButtonOptionsFollowTheConfiguration writes as Method 1.
            Find<QComboBox>(setup, "syncmethod")->setCurrentIndex(1);
            Click(setup, "Button1");
        });
        Click(form.get(), "BitBtn2");
        EXPECT_FALSE(Find(form.get(), "recyclebutton")->isVisible());
        ExpectAuditList(form.get());
    }
    // Setup stored method 1 in the block above. It is put back because OpenInRecoverMode() needs
    // the recover button to be visible.
    WriteConfig("Sync", "Method", "0");
    {
        auto form = OpenInRecoverMode();
        WriteConfig("Audit Configuration", "AllowRestore", "0");
        form->SetButtonOptions(); // as after a sync that pulled the change
        // Here the button stays but is disabled, whereas the change of method hides it; both must
        // end recover mode.
        EXPECT_FALSE(Find(form.get(), "recyclebutton")->isEnabled());
        ExpectAuditList(form.get());
    }
}

// New, Setup and Sync rebuild the list of the mode the window is in.
TEST_F(MainForm, CommandsInRecoverModeKeepTheBackupList)
{
    struct TCase {
        // Each command ends without a result: New is rejected, Setup is left through Button2 and
        // the sync reaches no server. The rebuild that follows is all that can change the list.
        const char *Command;
        std::function<void(Tkivoform *)> Run;
    } cases[] = {
        {"New", [](Tkivoform *form) {
             WhenModalOpens([](QWidget *dialog) { static_cast<QDialog *>(dialog)->reject(); });
             Click(form, "BitBtn1");
         }},
        {"Setup", [](Tkivoform *form) {
             WhenModalOpens([](QWidget *dialog) { Click(dialog, "Button2"); });
             Click(form, "BitBtn2");
         }},
        {"Sync", [](Tkivoform *form) {
             // Removes the dialog's pauses so that the failing run does not hold up the test.
             form->SyncInProgressDialog().SetPauseMs(0);
             form->Settings().HostName = "http://localhost:1"; // nothing answers: the run fails at once
             form->SyncAudits(0);
             form->SyncInProgressDialog().hide();
         }},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Command);
        UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
        auto form = OpenInRecoverMode();
        c.Run(form.get());
        EXPECT_TRUE(form->RecoverMode());
        EXPECT_EQ(Text(form.get(), "auditpanellabel"), "Recover Old Audits");
        // "live" is registered as well, so a rebuild that forgot the mode would show it here in
        // place of "old".
        EXPECT_EQ(Text(form.get(), "session0"), "old");
        EXPECT_EQ(Label(form.get(), "state0")->property("Icon").toInt(), 3) << "the backup list";
        EXPECT_EQ(Label(form.get(), "session1"), nullptr);
    }
}

// The last sync shows day, month, year, hour and minute with the system's separators.
TEST_F(MainForm, LastSyncUsesTheSystemSeparators)
{
    const double last = EncodeDateTime(2026, 12, 3, 16, 7, 0);
    // Only the separators vary. The order stays day, month, year and the clock stays at twelve
    // hours with PM, even for en_US; fi_FI also changes the separator within the time.
    struct TCase {
        const char *Locale;
        QString Expected;
    } cases[] = {
        {"C", "03/12/26 04:07 PM"},
        {"en_US", "03/12/26 04:07 PM"},
        {"de_DE", "03.12.26 04:07 PM"},
        {"fi_FI", "03.12.26 04.07 PM"},
        {"sv_SE", "03-12-26 04:07 PM"},
    };
    // Holds the default locale at the start. It is process-wide, so it is put back at the end to
    // keep later tests from inheriting de_DE.
    const QLocale before;
    for (const TCase &c : cases) {
        QLocale::setDefault(QLocale(QString::fromLatin1(c.Locale)));
        EXPECT_EQ(Tkivoform::FormatLastSyncTime(last), c.Expected) << c.Locale;
    }
    QLocale::setDefault(QLocale(QString::fromLatin1("de_DE")));
    // The whole part counts days and the fraction is the time of day: 0.6715277778 * 1440 = 967
    // minutes, which is 16:07.
    WriteConfig("Sync", "Last", "46359.6715277778"); // 3 December 2026 16:07
    auto form = Open();
    EXPECT_EQ(Text(form.get(), "syncauditlabel"), "03.12.26 04:07 PM");
    QLocale::setDefault(before);
}

// Recover mode lists the backups on yellow; Restore brings a ticked one back.
TEST_F(MainForm, RecoverModeRestoresABackup)
{
    WriteConfig("Audit Configuration", "AllowRestore", "1");
    SaveTestAudit({.Session = "old", .Pass = 2, .Fail = 2});
    ASSERT_TRUE(QFile::rename("old.kivo", "old.bak"));
    // The file has already been renamed, so its registry entry is removed too; otherwise the audit
    // would be listed as missing as well as offered as a backup.
    UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
    auto form = Open();
    EXPECT_TRUE(Find(form.get(), "recyclebutton")->isEnabled());
    Click(form.get(), "recyclebutton");
    EXPECT_TRUE(form->RecoverMode());
    EXPECT_EQ(Find<QPushButton>(form.get(), "recyclebutton")->text(), "Audits");
    EXPECT_EQ(Text(form.get(), "auditpanellabel"), "Recover Old Audits");
    // The same button serves both modes, so a click on "deletebutton" restores here.
    EXPECT_EQ(Find<QPushButton>(form.get(), "deletebutton")->text(), "Restore");
    EXPECT_EQ(Find(form.get(), "auditscrollbox")->palette().color(QPalette::Window), QColor(255, 255, 196));
    EXPECT_EQ(Find(form.get(), "auditcontrolpanel")->palette().color(QPalette::Window), QColor(255, 255, 196));
    EXPECT_EQ(Text(form.get(), "session0"), "old");
    EXPECT_EQ(Label(form.get(), "state0")->property("Icon").toInt(), 3) << "backup icon";
    Click(form.get(), "session0");
    EXPECT_FALSE(Find(form.get(), "auditdetails")->isVisible()) << "no details in recover mode";

    Click(form.get(), "editbutton");
    Find<QCheckBox>(form.get(), "check0")->setChecked(true);
    Click(form.get(), "deletebutton");
    EXPECT_EQ(Registered(), QStringList{"old"});
    EXPECT_TRUE(QFile::exists("old.kivo"));
    // In EditModeDeletesTickedAudits edit mode goes on because something is left to act on. Here
    // the only backup has been restored, so it ends by itself.
    EXPECT_FALSE(form->EditMode()) << "no backup left to act on";
    EXPECT_EQ(Label(form.get(), "session0"), nullptr);

    Click(form.get(), "recyclebutton");
    EXPECT_FALSE(form->RecoverMode());
    EXPECT_EQ(Text(form.get(), "auditpanellabel"), "Audits to Sync");
    EXPECT_EQ(Find(form.get(), "auditscrollbox")->palette().color(QPalette::Window), QColor(Qt::white));
    // The restored audit is marked as such and not as pending, and its figures count again: 2 of 4
    // gives the 50 % below.
    EXPECT_EQ(Label(form.get(), "state0")->property("Icon").toInt(), 2) << "restored";
    EXPECT_EQ(Text(form.get(), "compliance"), "50 %");
}

// Two routines set the same buttons: the list refresh, which comes last at start-up, and
// SetButtonOptions(), which here turns the edit button off although an audit is listed. The order
// in which they run therefore matters.
TEST_F(MainForm, ButtonOptionsFollowTheConfiguration)
{
    SaveTestAudit({.Session = "a", .Pass = 1});
    {
        auto form = Open();
        EXPECT_FALSE(Find(form.get(), "recyclebutton")->isEnabled());
        EXPECT_TRUE(Find(form.get(), "editbutton")->isEnabled()) << "the list refresh decides after start-up";
        form->SetButtonOptions();
        EXPECT_FALSE(Find(form.get(), "editbutton")->isEnabled());
    }
    WriteConfig("Sync", "Method", "1");
    auto form = Open();
    EXPECT_FALSE(Find(form.get(), "recyclebutton")->isVisible()) << "recover only in the appliance method";
    EXPECT_EQ(Text(form.get(), "TalvenorIPLabel"), "Talvenor Host");
    EXPECT_EQ(Text(form.get(), "talvenormac"), "n/a");
}

// No leaves the window open and a later Yes closes it, so the refusal must not block a second
// attempt.
TEST_F(MainForm, ExitAsksWhileAuditsArePending)
{
    WriteConfig("Options", "WarnPendingAuditsOnExit", "1");
    SaveTestAudit({.Session = "pending", .Pass = 1});
    auto form = Open();
    // The answer is set before the click because the question is asked while the click is being
    // handled.
    Prompts.Answers = {TPromptAnswer::No};
    Click(form.get(), "BitBtn3");
    ASSERT_EQ(Prompts.Texts.size(), 1);
    EXPECT_EQ(Prompts.Texts[0],
              "kivo has detected audits on this system that have not been sync'd! It is recommended that all "
              "audits be sync'd before exiting kivo.\r\n\r\nExit kivo without syncing Audits?");
    EXPECT_TRUE(form->isVisible());
    Prompts.Answers = {TPromptAnswer::Yes};
    Click(form.get(), "BitBtn3");
    EXPECT_FALSE(form->isVisible());
}

// The warning is switched on, so it is the state of the audit alone that keeps the question away.
TEST_F(MainForm, ExitWithoutPendingAuditsOrWarningAsksNothing)
{
    SaveTestAudit({.Session = "restored", .Pass = 1, .Restored = true});
    WriteConfig("Options", "WarnPendingAuditsOnExit", "1");
    auto form = Open();
    Click(form.get(), "BitBtn3");
    EXPECT_TRUE(Prompts.Texts.isEmpty()) << "a restored audit is not pending";
    EXPECT_FALSE(form->isVisible());
}

// The update timer: the banner follows the two hashes, the list follows the registry.
TEST_F(MainForm, UpdateTimerShowsTheBannerAndRebuildsTheList)
{
    // Equal hashes mean that there is nothing to fetch, so the first tick must leave the banner
    // hidden.
    WriteConfig("Sync", "Hash", "abc");
    WriteConfig("Sync", "LatestHash", "abc");
    auto form = Open();
    QLabel *banner = Find<QLabel>(form.get(), "ReSyncMessageBanner");
    form->auditupdateTimer();
    EXPECT_FALSE(banner->isVisible());
    WriteConfig("Sync", "LatestHash", "abd");
    SaveTestAudit({.Session = "new", .Pass = 1});
    // One tick has to do both jobs: the hashes now differ, and the registry has grown from no
    // audit to one.
    form->auditupdateTimer();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), " New Sync Configuration Detected.  Resync kivo as soon as possible.");
    EXPECT_EQ(Text(form.get(), "session0"), "new");
    EXPECT_EQ(banner->palette().color(QPalette::Window), QColor(Qt::yellow));
}

// Asks for less than the minimum in both directions and expects at least 700 by 560.
TEST_F(MainForm, WindowKeepsItsMinimumSize)
{
    auto form = Open();
    form->resize(600, 400);
    QApplication::processEvents();
    EXPECT_GE(form->width(), 700);
    EXPECT_GE(form->height(), 560);
    EXPECT_EQ(form->windowTitle(), "kivo");
    EXPECT_EQ(form->objectName(), "kivoform");
}

// The reporter reads [Sync] Host when the window is created and reports at once; the
// server takes the request and never answers. Exit must still end the window and the
// reporter's thread (the window's destruction waits for it) within a second, and the
// unanswered report stores nothing.
TEST_F(MainForm, ExitWithAReportInFlightEndsWithinASecond)
{
    // Declared before the window and so destroyed after it, which keeps the server up while the
    // reporter shuts down, also when an assertion ends the test early.
    kivo::test::TRawServer stalled(kivo::test::TRawServer::Stall());
    // Must be written before the window is created, since a later change of the host would miss
    // the first report.
    UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", stalled.Base()); });
    const QStringList poolBefore = ReadConfig().ReadSectionValues("Instance");
    TReporterOptions options;
    // The reporter needs an address to send anything; the tests in mainform_files_test.cpp return
    // an empty one to keep it quiet.
    options.GetIP = [] { return QStringLiteral("10.1.2.3"); };
    auto form = std::make_unique<Tkivoform>(options);
    form->show();
    QApplication::processEvents();

    // Waits at most 1000 * 10 ms, about ten seconds, and keeps events running meanwhile. If no
    // request comes, the assertion below fails instead of the test hanging.
    for (int i = 0; i < 1000 && stalled.Requests().empty(); ++i)
        QTest::qWait(10);
    ASSERT_EQ(stalled.Requests().size(), 1u) << "the first report is sent at start-up";
    EXPECT_TRUE(stalled.Requests()[0].startsWith("GET /kivostate.htm?")) << stalled.Requests()[0].constData();
    EXPECT_TRUE(stalled.Requests()[0].contains("ip=10.1.2.3"));

    QTest::qWait(300); // past the client's first checks of the stop request

    QElapsedTimer clock;
    clock.start();
    Click(form.get(), "BitBtn3");
    EXPECT_FALSE(form->isVisible()) << "Exit closes the window";
    // Destroying the window is part of the measured time, because that is where the wait for the
    // reporter's thread takes place; closing alone would not show a delay.
    form.reset();
    EXPECT_LT(clock.elapsed(), 1000);

    const TIniFile ini = ReadConfig();
    EXPECT_FALSE(ini.ValueExists("Sync", "LatestHash"));
    EXPECT_EQ(ini.ReadSectionValues("Instance"), poolBefore) << "the instance number is returned";
    // Still one request: shutting down neither repeats the unanswered report nor sends another.
    EXPECT_EQ(stalled.Requests().size(), 1u);
}

