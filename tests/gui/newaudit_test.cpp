/*
 * Drives the new-audit dialog through its widgets and checks what can be chosen, when OK is
 * enabled and which session name comes out. The fixture writes a small ini file of units and
 * auditors before each test; a test may change that file and then calls Open, so that a newly
 * built dialog picks the change up. Choices in the combo boxes flow on into the dialog's getters
 * and the session name. Expected dates, times and names rest on the pinned clock.
 */
#include "support/guitest.h"

#include "audit_ui/kivonewauditform.h"
#include "platform/configfile.h"
#include "platform/files.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <memory>

using namespace kivo;
using kivo::test::TGuiTest;

namespace {

// Returns the texts in display order, placeholder included, so real choices in the facility, area
// and observer lists start at index 1.
QStringList Items(QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

class NewAuditDialog : public TGuiTest {
protected:
    // The entries are untidy in ways the tests rely on: 270 repeats a facility in other case, the
    // facility of 271 begins with the name of another, 711 has spaces around the name and 712
    // holds the system user's name in capitals. Their order puts 711 at observer index 1 and 712
    // at index 2.
    void SetUp() override
    {
        TGuiTest::SetUp();
        // The clock is pinned at 15 December 2026, 10:15.
        WriteLines(QStringLiteral("kivo2.ini"),
                   {"[PCA]", "268=Hospital A|3 West", "269=Hospital B|ICU", "270=hospital a| 4 East",
                    "271=Hospital AB|Ward 9", "[Auditors]", "711=  Nurse Kim ", "712=" + GetCurrentUserName().toUpper()});
    }
    // Prepares and shows the dialog as the main window does.
    void Open(bool enforce = false, bool emailMode = false, const QString &email = QString())
    {
        // Replaces the dialog of an earlier call, so widget pointers taken before are dead and
        // must be looked up again. The settings go in before show(), so tests see the state a user
        // would first see. Instance 2 is the source of the "-2" that ends the session names.
        Dialog = std::make_unique<Tkivonewaudit>();
        Dialog->Instance = 2;
        Dialog->SetEmailMode(emailMode, email);
        Dialog->EnforceUsernameMatching = enforce;
        Dialog->show();
        QApplication::processEvents();
    }
    QComboBox *Combo(const char *name) { return Find<QComboBox>(Dialog.get(), name); }
    bool OkEnabled() { return Find<QPushButton>(Dialog.get(), "okbutton")->isEnabled(); }
    QString Name() { return Find<QLineEdit>(Dialog.get(), "sessionname")->text(); }

    std::unique_ptr<Tkivonewaudit> Dialog;
};

TEST_F(NewAuditDialog, ListsFacilitiesOnceAndTheChosenFacilitysAreas)
{
    Open();
    QComboBox *facilities = Combo("facilities");
    QComboBox *pca = Combo("PCA");
    // Entry 270 adds no second facility: names that differ only in case count once, in the first
    // spelling.
    EXPECT_EQ(Items(facilities), QStringList({"Select a Facility ...", "Hospital A", "Hospital B", "Hospital AB"}));
    EXPECT_FALSE(pca->isEnabled());
    EXPECT_EQ(Items(pca), QStringList({"Select a Patient Care Area ..."}));

    // "Hospital A" also occurs in the Hospital AB line; the area text is taken as written.
    facilities->setCurrentIndex(1);
    EXPECT_TRUE(pca->isEnabled());
    EXPECT_EQ(Items(pca), QStringList({"Select a Patient Care Area ...", "3 West", "Ward 9"}));
    EXPECT_EQ(pca->itemData(2).toInt(), 271);

    facilities->setCurrentIndex(2);
    EXPECT_EQ(Items(pca), QStringList({"Select a Patient Care Area ...", "ICU"}));
    EXPECT_EQ(Items(Combo("observers")), QStringList({"Select an Observer Name ...", "nurse kim", GetCurrentUserName().toLower()}));
}

TEST_F(NewAuditDialog, OkNeedsFacilityAreaAndObserverAndChangingFacilityResetsTheArea)
{
    Open();
    Combo("observers")->setCurrentIndex(1);
    EXPECT_FALSE(OkEnabled());
    Combo("facilities")->setCurrentIndex(1);
    EXPECT_FALSE(OkEnabled());
    Combo("PCA")->setCurrentIndex(1);
    EXPECT_TRUE(OkEnabled());

    // Going to Hospital B must drop the area picked for Hospital A; otherwise OK would stay on
    // with an area of another facility.
    Combo("facilities")->setCurrentIndex(2);
    EXPECT_EQ(Combo("PCA")->currentIndex(), 0);
    EXPECT_FALSE(OkEnabled());
    Combo("PCA")->setCurrentIndex(1);
    EXPECT_TRUE(OkEnabled());

    // The getters give ini keys, not list positions: observer index 1 is 711, and ICU, the sole
    // area of Hospital B, is 269.
    EXPECT_EQ(Dialog->ObserverID(), 711);
    EXPECT_EQ(Dialog->PatientCareAreaID(), 269);
    EXPECT_EQ(Dialog->PatientCareName(), "ICU");
    EXPECT_EQ(Dialog->FacilityName(), "Hospital B");
    EXPECT_EQ(Dialog->FacilityID(), 0);
    // Date and time are separate values: the date at midnight, the time on 30 December 1899, day
    // zero of the Delphi date type, so that the two add up to one timestamp.
    EXPECT_DOUBLE_EQ(Dialog->AuditDate(), EncodeDateTime(2026, 12, 15));
    EXPECT_DOUBLE_EQ(Dialog->AuditTime(), EncodeDateTime(1899, 12, 30, 10, 15));
}

TEST_F(NewAuditDialog, UserNameMatching)
{
    // index is the expected observer position: 2 is the system user's entry, 0 the placeholder, -1
    // no selection at all. The list is locked just when matching is enforced and the user is
    // listed; an unlisted user can still choose.
    struct Case {
        bool enforce;
        bool userListed;
        int index;
        bool enabled;
    };
    for (const Case c : {Case{true, true, 2, false}, Case{true, false, 0, true}, Case{false, true, 2, true},
                         Case{false, false, -1, true}}) {
        SCOPED_TRACE(testing::Message() << "enforce " << c.enforce << " listed " << c.userListed);
        if (!c.userListed)
            UpdateConfig([](TIniFile &ini) { ini.DeleteKey("Auditors", "712"); });
        Open(c.enforce);
        EXPECT_EQ(Combo("observers")->currentIndex(), c.index);
        EXPECT_EQ(Combo("observers")->isEnabled(), c.enabled);
        if (c.index == 2)
            EXPECT_EQ(Dialog->ObserverID(), 712);
        // Puts the entry back for the next round: the third case expects the user listed after the
        // second removed it.
        UpdateConfig([](TIniFile &ini) { ini.WriteString("Auditors", "712", GetCurrentUserName()); });
    }
}

TEST_F(NewAuditDialog, SessionNameFollowsTheChoicesAndDrawsSecondsAgain)
{
    Open();
    Combo("observers")->setCurrentIndex(1);
    // Reads as observer 0711, L for December, day 15, a for 2026, time 10:15, two digits of
    // seconds and instance 2.
    const QRegularExpression form(QStringLiteral("^H0711-L15a1015([0-5][0-9])-2$"));
    EXPECT_TRUE(form.match(Name()).hasMatch()) << Name().toStdString();
    EXPECT_LE(form.match(Name()).captured(1).toInt(), 58);

    Find<QSpinBox>(Dialog.get(), "minutes")->setValue(42);
    EXPECT_TRUE(Name().startsWith("H0711-L15a1042")) << Name().toStdString();

    // Every seconds value but 17 is taken by a file or a registered audit.
    Find<QSpinBox>(Dialog.get(), "minutes")->setValue(15);
    const char *exts[] = {".kivo", ".kivoautosave", ".bak"};
    UpdateConfig([&](TIniFile &ini) {
        // The remainder of s by 4 decides how a name is taken: 20 makes a .kivo file, 21 a
        // .kivoautosave, 22 a .bak, and 23 an Audit Headers entry without a file. Each kind of
        // clash must be noticed for 17 to be the one left.
        for (int s = 0; s <= 58; ++s) {
            if (s == 17)
                continue;
            const QString name = QStringLiteral("H0711-L15a1015%1-2").arg(s, 2, 10, QLatin1Char('0'));
            if (s % 4 == 3)
                ini.WriteString("Audit Headers", name, name + ".kivo");
            else
                QFile(name + exts[s % 4 % 3]).open(QIODevice::WriteOnly);
        }
    });
    // Going through index 0 matters, as setting the current index again would emit no change
    // signal. Five rounds make it very unlikely that a draw ignoring the taken names would hit 17
    // each time by chance.
    for (int i = 0; i < 5; ++i) {
        Combo("observers")->setCurrentIndex(0);
        Combo("observers")->setCurrentIndex(1);
        EXPECT_EQ(Name(), "H0711-L15a101517-2");
    }

    // With all taken there is no name, and OK stays off.
    QFile("H0711-L15a101517-2.bak").open(QIODevice::WriteOnly);
    Combo("facilities")->setCurrentIndex(1);
    Combo("PCA")->setCurrentIndex(1);
    EXPECT_EQ(Name(), "Enter a Session Name");
    EXPECT_FALSE(OkEnabled());
}

TEST_F(NewAuditDialog, SessionNameElements)
{
    // The worked example: observer 711, 15 March 2011, 14:05, instance 2.
    const QString name = Tkivonewaudit::GenerateSessionName(711, EncodeDateTime(2011, 3, 15), 14, 5, 2);
    EXPECT_TRUE(QRegularExpression("^H0711-C15L1405[0-5][0-9]-2$").match(name).hasMatch()) << name.toStdString();
    // Observer -1, padded to four places, gives 00-1. A02a0000 is 2 January 2026 at midnight.
    EXPECT_TRUE(Tkivonewaudit::GenerateSessionName(-1, EncodeDateTime(2026, 1, 2), 0, 0, 0).startsWith("H00-1-A02a0000"));

    // The letters run A to Z, then a to z, and repeat every 52 years from 2000: 2099 is 99 years
    // on, which leaves 47, the letter v. 1999 checks that a year before 2000 wraps back to z.
    const std::pair<int, char> years[] = {{2000, 'A'}, {2011, 'L'}, {2025, 'Z'}, {2026, 'a'}, {2051, 'z'},
                                          {2052, 'A'}, {2099, 'v'}, {1999, 'z'}};
    for (auto [year, letter] : years)
        EXPECT_EQ(Tkivonewaudit::YearLetter(year), QLatin1Char(letter)) << year;
}

// Where the system user names no auditor, the auditor the device last synced as is
// offered (and can be changed); a system user that does name one still wins.
TEST_F(NewAuditDialog, TheLastSyncsAuditorIsOfferedWhereTheSystemUserNamesNone)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "UserName", " Nurse KIM"); });
    for (bool enforce : {false, true}) {
        SCOPED_TRACE(enforce);
        Open(enforce);
        EXPECT_EQ(Combo("observers")->currentIndex(), 2) << "the system user";
        UpdateConfig([](TIniFile &ini) { ini.DeleteKey("Auditors", "712"); });
        Open(enforce);
        EXPECT_EQ(Combo("observers")->currentText(), "nurse kim");
        EXPECT_EQ(Dialog->ObserverID(), 711);
        // A match through the sync name is just an offer, so the list stays open even with
        // matching enforced, unlike a match of the system user.
        EXPECT_TRUE(Combo("observers")->isEnabled());
        UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "UserName", "someone else"); });
        Open(enforce);
        EXPECT_EQ(Combo("observers")->currentIndex(), enforce ? 0 : -1);
        UpdateConfig([](TIniFile &ini) {
            ini.WriteString("Auditors", "712", GetCurrentUserName());
            ini.WriteString("Sync", "UserName", " Nurse KIM");
        });
    }
}

// No reference data yet: the dialog says where it comes from instead of offering empty lists.
TEST_F(NewAuditDialog, WithoutReferenceDataItSaysWhereItComesFrom)
{
    Open();
    EXPECT_FALSE(Find(Dialog.get(), "noreferencedata")->isVisible());
    UpdateConfig([](TIniFile &ini) {
        ini.EraseSection("PCA");
        ini.EraseSection("Auditors");
    });
    Open();
    EXPECT_TRUE(Find(Dialog.get(), "noreferencedata")->isVisible());
    EXPECT_EQ(Find<QLabel>(Dialog.get(), "noreferencedata")->text(), "Sync first to receive facilities, units and observers");
    for (const char *list : {"facilities", "PCA", "observers"})
        EXPECT_FALSE(Combo(list)->isVisible()) << list;
    EXPECT_FALSE(OkEnabled());
    // The hosted method has no pull: its units are entered in Setup.
    Open(false, true, "kim@example.org");
    EXPECT_EQ(Find<QLabel>(Dialog.get(), "noreferencedata")->text(), "Add facilities and units in Setup first");
    EXPECT_FALSE(Find(Dialog.get(), "emailaddress")->isVisible());
}

TEST_F(NewAuditDialog, EmailModeNeedsNoObserver)
{
    UpdateConfig([](TIniFile &ini) { ini.EraseSection("Auditors"); });
    Open(false, true, "kim@example.org");
    EXPECT_FALSE(Combo("observers")->isVisible());
    EXPECT_TRUE(Find(Dialog.get(), "emailaddress")->isVisible());
    Combo("facilities")->setCurrentIndex(1);
    Combo("PCA")->setCurrentIndex(1);
    EXPECT_TRUE(OkEnabled());
    // With no observer the name carries a padded -1 in the observer's place.
    EXPECT_TRUE(Name().startsWith("H00-1-")) << Name().toStdString();

    // In the appliance method an e-mail address does not stand in for the observer.
    Open(false, false, "kim@example.org");
    Combo("facilities")->setCurrentIndex(1);
    Combo("PCA")->setCurrentIndex(1);
    EXPECT_FALSE(OkEnabled());
}

TEST_F(NewAuditDialog, CommentCounterWarnsFrom255Characters)
{
    Open();
    auto *comment = Find<QPlainTextEdit>(Dialog.get(), "comment");
    comment->setPlainText(QString(254, 'x'));
    EXPECT_EQ(Find<QLabel>(Dialog.get(), "commentlength")->text(), "(254/255)");
    EXPECT_TRUE(Prompts.Texts.isEmpty());
    QTest::keyClick(comment, Qt::Key_Y);
    EXPECT_EQ(Find<QLabel>(Dialog.get(), "commentlength")->text(), "(255/255)");
    QTest::keyClick(comment, Qt::Key_Z);
    // One prompt for each key: the warning starts on reaching 255, not on passing it, and comes
    // again at 256.
    EXPECT_EQ(Prompts.Texts, QStringList(2, "Comments are limited to 255 characters."));
    EXPECT_EQ(Dialog->Comment().size(), 256); // not cut
}

TEST_F(NewAuditDialog, TheCalendarsOkTakesTheChosenDayAndCancelGoesBack)
{
    Open();
    Dialog->SetDateTimeEnabled(true);
    auto *date = Find<QDateEdit>(Dialog.get(), "auditdate");
    ASSERT_EQ(date->date(), QDate(2026, 12, 15));
    QCalendarWidget *calendar = date->calendarWidget();
    ASSERT_NE(calendar, nullptr);
    EXPECT_TRUE(calendar->isNavigationBarVisible());
    EXPECT_NE(calendar->horizontalHeaderFormat(), QCalendarWidget::NoHorizontalHeader);
    auto *ok = Find<QPushButton>(calendar, "calendarokbutton");
    auto *cancel = Find<QPushButton>(calendar, "calendarcancelbutton");
    ASSERT_TRUE(ok && cancel);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_EQ(cancel->text(), "Cancel");

    // Cancel goes back to the date the calendar opened with, whatever was browsed
    // meanwhile; OK takes the chosen day. The dialog itself stays open.
    const struct {
        QPushButton *Button;
        // Chosen is picked in the calendar, Kept is what the field must show afterwards. Cancel
        // runs first and leaves the 15th, so the OK case starts from the same date.
        QDate Chosen, Kept;
    } cases[] = {{cancel, QDate(2026, 12, 20), QDate(2026, 12, 15)}, {ok, QDate(2026, 12, 18), QDate(2026, 12, 18)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Button->text().toStdString());
        QTest::mouseClick(date, Qt::LeftButton, Qt::NoModifier, QPoint(date->width() - 8, date->height() / 2)); // the arrow
        QApplication::processEvents();
        ASSERT_TRUE(calendar->isVisible());
        EXPECT_TRUE(c.Button->isVisible());
        // In a QDateEdit popup a new selection reaches the field at once, so Cancel has to put the
        // old date back, not just hide the calendar.
        calendar->setSelectedDate(c.Chosen);
        c.Button->click();
        QApplication::processEvents();
        EXPECT_FALSE(calendar->isVisible());
        EXPECT_EQ(date->date(), c.Kept);
        EXPECT_TRUE(Dialog->isVisible());
    }
    // 0 is also QDialog::Rejected, so this only rules out an accepted dialog; the visibility check
    // in the loop shows that it was not closed.
    EXPECT_EQ(Dialog->result(), 0);
}

} // namespace
