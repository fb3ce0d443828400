/*
 * Drives the audit window through its named controls and checks what arrives in the audit object,
 * in the files on disk and in kivo2.ini. The fixture writes kivo2.ini, builds one TAuditObj from
 * it and passes that object to the window, so a click can be read back through GetRecord. Modal
 * dialogs are answered by a handler queued before the click that opens them, while message prompts
 * take their answers from Prompts, which also collects their texts and kinds. Time moves through
 * AdvanceClock, and the tests call the window's timer methods themselves. The last group runs a
 * whole session from the opening dialog to Stop, and the start-up recovery of autosave copies.
 */
#include "support/guitest.h"
#include "platform/files.h"

#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivoauditsession.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWheelEvent>
#include <QLabel>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>

using namespace kivo;
using kivo::test::TGuiTest;

namespace {

// Base name of the .kivo and .kivoautosave files and the key under [Audit Headers]. The checks
// build their names from it, except the session prefix spelled out in NewAuditRecordedAndStopped.
const QString Session = QStringLiteral("H0711-L15a101507-2");

class AuditWindow : public TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        // The tests pick types by list position, not by key: 0 is the prompt, 1 is Nurse and 2 is
        // Physician, and GetHCP returns that position rather than 11 or 12.
        WriteLines(QStringLiteral("kivo2.ini"),
                   {"[HCP Types]", "11=Nurse", "12=Physician", "[Notes]", "1=Gloves not changed", "2=Wrong technique",
                    "[Audit Configuration]", "Pages=3", "[PCA]", "268=Hospital A|3 West", "[Auditors]", "711=kim"});
        // Has to follow WriteLines, since the reference data is read from the kivo2.ini just
        // written. The names and the numbers 711 and 268 set below repeat its [Auditors] and [PCA]
        // entries, so change them together.
        Audit = std::make_unique<TAuditObj>(TReferenceData::FromDeviceConfig());
        Audit->SetFileName(Session);
        Audit->SetFacilityName("Hospital A");
        Audit->SetPatientCareName("3 West");
        Audit->SetAuditor(711);
        Audit->SetPatientCareArea(268);
    }
    void TearDown() override
    {
        // The window is destroyed before the audit it records into.
        Window.reset();
        Audit.reset();
        TGuiTest::TearDown();
    }
    void Open(int lastPage = 3)
    {
        // Assigning here destroys an earlier window before Init runs on the new one, so a test may
        // call Open more than once. The size of 1024 x 768 is the one the position checks are
        // written for, and processEvents lets the layout settle before geometry is read.
        Window = std::make_unique<Tkivoauditformwindow>();
        Window->Init(*Audit, lastPage);
        Window->resize(1024, 768);
        Window->show();
        QApplication::processEvents();
    }
    template <class T = QWidget>
    T *W(const QString &name) { return Find<T>(Window.get(), name); }
    QCheckBox *Box(const QString &name) { return W<QCheckBox>(name); }
    // Reads the number of the picture a label shows instead of comparing pixels. For hcpstate the
    // tests expect 2 without a moment, 4 for a moment without rub or wash, and 3 once either is
    // ticked; for note, 6 without a moment, 7 with one, and 8 when text is stored as well.
    int Image(const QString &name) { return W<QLabel>(name)->property("ImageIndex").toInt(); }
    // An auditor can only click what is shown.
    void ClickBox(const QString &name)
    {
        // Checks that the control is visible, not that it is enabled. A failed ASSERT leaves this
        // helper alone, so the calling test carries on with its next line.
        QWidget *w = W(name);
        ASSERT_TRUE(w && w->isVisible()) << name.toStdString() << " is not shown";
        Click(Window.get(), name);
    }
    // firstRow has to be 1, 5, 9 or 13, because one list serves a group of four rows and is named
    // after the first of them.
    void ChooseType(int firstRow, int index) { W<QComboBox>(QStringLiteral("hcptype%1").arg(firstRow))->setCurrentIndex(index); }
    const TAuditRecord &Row(int page, int item) { return Audit->GetRecord(page, item); }
    // A page button turns to this grey when its page holds a moment; the check compares the exact
    // colour.
    bool PageGrey(int page)
    {
        return W<QLabel>(QStringLiteral("page%1").arg(page))->palette().color(QPalette::Window) == QColor(128, 128, 128);
    }
    // Answers the Stop or Cancel confirmation with OK or Cancel, noting its caption and text.
    void Confirm(const char *button, bool ok)
    {
        // Queued before the click, which returns after the modal dialog has closed. Caption and
        // text are copied into the fixture first, because the button click ends the dialog they
        // are read from.
        WhenModalOpens([this, ok](QWidget *dialog) {
            ConfirmCaption = dialog->windowTitle();
            ConfirmText = Find<QLabel>(dialog, "Label1")->text();
            Click(dialog, ok ? "okbutton" : "cancelbutton");
        });
        Click(Window.get(), button);
    }
    // Overwritten by the next Confirm, so they are to be compared right after the call they belong
    // to.
    QString ConfirmCaption, ConfirmText;
    // Reads the configuration again at each call and so sees what the window has written since the
    // last one.
    bool Registered() { return ReadConfig().ValueExists("Audit Headers", Session); }

    // Declared before Window: members are destroyed in reverse order, so the window also goes
    // first where TearDown did not get to run.
    std::unique_ptr<TAuditObj> Audit;
    std::unique_ptr<Tkivoauditformwindow> Window;
};

TEST_F(AuditWindow, GridControlsCarryTheirNamesAndTags)
{
    Open();
    // These controls exist once per row, and Tag carries the row number, 1 to 16.
    for (const char *prefix : {"befpat", "befasp", "aftbfl", "aftpat", "afttps", "missed", "rub", "wash", "gloves",
                               "timer", "note", "hcpstate"})
        for (int r = 1; r <= 16; ++r)
            EXPECT_EQ(W(QStringLiteral("%1%2").arg(prefix).arg(r))->property("Tag").toInt(), r) << prefix << r;
    // These exist once per group of four rows, tagged with the group's first row. The lookup of
    // number 2 makes sure that no copies were made for the rows between.
    for (const char *prefix : {"nails", "bracelets", "rings", "hcptype", "hcp", "scratchpad"}) {
        for (int r : {1, 5, 9, 13})
            EXPECT_EQ(W(QStringLiteral("%1%2").arg(prefix).arg(r))->property("Tag").toInt(), r);
        EXPECT_EQ(Window->findChild<QWidget *>(QStringLiteral("%1%2").arg(prefix).arg(2)), nullptr);
    }
    // Design positions in a 1024 x 768 window: rows 32 apart within a group, groups
    // 136 apart, the lists beside their rows.
    EXPECT_EQ(W("rub7")->geometry().topLeft(), QPoint(584, W("rub5")->y() + 2 * 32));
    // Four rows of 32 take 128, so a step of 136 leaves a gap of 8 between one group and the next.
    EXPECT_EQ(W("rub5")->y() - W("rub1")->y(), 136);
    EXPECT_EQ(W("hcptype13")->x(), 7);
    EXPECT_EQ(W("hcptype13")->y(), W("rub13")->y() - 3);
    EXPECT_EQ(W("note16")->x(), 930);

    // The prompt plus the two entries of [HCP Types].
    EXPECT_EQ(W<QComboBox>("hcptype5")->count(), 3);
    EXPECT_EQ(W<QComboBox>("hcptype5")->itemText(0), "Select an HCP ...");
    EXPECT_EQ(W<QComboBox>("hcptype5")->itemText(2), "Physician");
    // One entry per letter from A to Z, without a prompt entry, so index 0 is already a letter.
    EXPECT_EQ(W<QComboBox>("hcp9")->count(), 26);
    // Pages=3 shows three page buttons, page 1 framed.
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(W(QStringLiteral("page%1").arg(k))->isVisible(), k <= 3) << k;
    EXPECT_EQ(W<QLabel>("page1")->frameShape(), QFrame::Box);
    EXPECT_EQ(W<QLabel>("page2")->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(W<QLabel>("FACILITYANDPCANAME")->text(), "Audit (Hospital A | 3 West)");
}

TEST_F(AuditWindow, MomentColumnsFollowTheMomentMethod)
{
    // One moment method with the expected left edges of its columns, in the order befpat, befasp,
    // aftbfl, aftpat, afttps. The two moments method, for example, keeps the first and the fourth
    // column and moves them to 300 and 416.
    struct Case {
        TMomentMethod method;
        int x[5]; // -10: hidden
    };
    const Case cases[] = {{mmFour_Moments_Method, {264, 336, 408, 481, -10}},
                          {mmFive_Moments_Method, {264, 318, 372, 426, 481}},
                          {mmTwo_Moments_Method, {300, -10, -10, 416, -10}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.method));
        // The method is set before Open, so that each pass gets a new window laid out for it.
        Audit->SetMomentMethod(c.method);
        Open();
        const char *prefixes[] = {"befpat", "befasp", "aftbfl", "aftpat", "afttps"};
        for (int k = 0; k < 5; ++k) {
            QWidget *header = W(QStringLiteral("moment%1").arg(k + 1));
            EXPECT_EQ(header->isVisible(), c.x[k] >= 0) << k;
            // The first and the last row stand for the whole column.
            for (int r : {1, 16}) {
                QWidget *box = W(QStringLiteral("%1%2").arg(prefixes[k]).arg(r));
                EXPECT_EQ(box->isVisible(), c.x[k] >= 0);
                if (c.x[k] >= 0) {
                    EXPECT_EQ(box->x(), c.x[k]);
                    // The heading is centred on a point 10 to the right of the box's left edge. A
                    // heading 60 wide over a box at 264 would start at 264 + 10 - 30 = 244.
                    EXPECT_EQ(header->x(), c.x[k] + 10 - header->width() / 2);
                }
            }
        }
    }
}

TEST_F(AuditWindow, SettingsHideTimersAndNotesAndALargeWindowCentresTheGrid)
{
    // Both settings are in the file before the window opens.
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Audit Configuration", "ShowTimer", "0");
        ini.WriteInteger("Sync", "Method", 1);
    });
    Open();
    EXPECT_FALSE(W("headerTimer")->isVisible());
    EXPECT_FALSE(W("headerNotes")->isVisible());
    EXPECT_FALSE(W("note1")->isVisible());
    EXPECT_FALSE(W("scratchpad5")->isVisible());
    ChooseType(1, 1);
    ClickBox("befpat1");
    ClickBox("rub1");
    EXPECT_FALSE(W("timer1")->isVisible());
    // Befpat followed by rub would normally start the timer. With ShowTimer at 0 no start time is
    // stored either, so the setting stops the measuring and not just the display.
    EXPECT_EQ(Row(1, 1).TimerStart, 0);

    // A larger window shows the whole grid, centred with equal margins.
    Window->resize(1400, 900);
    QApplication::processEvents();
    const QRect grid = W("auditgrid")->geometry();
    EXPECT_EQ(grid.size(), W("auditpanel")->size());
    // QRect::right() is left + width - 1, hence the extra 1. A grid 1000 wide in a window of 1400
    // has left 200 and right 1199, and 1400 - 1 - 1199 gives 200 again.
    EXPECT_EQ(grid.left(), Window->width() - 1 - grid.right());
    const int above = W("Button1")->y() - 10;
    const int below = Window->height() - 1 - W("page1")->geometry().bottom() - 6;
    // Equal margins alone would also hold for a grid with no room around it; this makes sure that
    // the extra height really was shared out.
    EXPECT_GT(above, 20);
    EXPECT_EQ(above, below);
}

TEST_F(AuditWindow, HeaderHintsShowOnHover)
{
    Open();
    QLabel *hint = W<QLabel>("headerhint");
    EXPECT_FALSE(hint->isVisible());
    for (auto [header, text] : {std::pair{"moment2", "Before Patient Aseptic Procedure"}, std::pair{"headerState", "State"},
                                std::pair{"headerTimer", "Hand Hygiene Duration"}}) {
        QWidget *label = W(header);
        // The event is sent to the label directly, so the result doesn't depend on where the real
        // mouse pointer is.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(label, &enter);
        EXPECT_TRUE(hint->isVisible());
        EXPECT_EQ(hint->text(), text);
        // Just under the heading row, at the heading's left edge unless that would put
        // its end off the window.
        const int x = std::min(label->mapTo(Window.get(), QPoint()).x(), Window->width() - hint->width());
        // In a window 1024 wide, a hint 200 wide for a heading at 930 would be moved left to 824,
        // while one for a heading at 264 stays at 264.
        EXPECT_EQ(hint->pos(), QPoint(x, W("headerscroll")->geometry().bottom() + 1));
        EXPECT_LE(hint->geometry().right(), Window->width() - 1);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
        EXPECT_FALSE(hint->isVisible());
    }
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(W("headerState"), &enter);
    EXPECT_TRUE(hint->alignment() & Qt::AlignRight);
}

// One long sequence on row 1: the steps build on the state the previous ones left, so inserting or
// moving a click changes what the later checks should expect.
TEST_F(AuditWindow, RecordingARowGoesToTheModel)
{
    Open();
    // No HCP type: everything disabled, missed shown, grey images.
    EXPECT_TRUE(Box("missed1")->isChecked());
    EXPECT_FALSE(Box("missed1")->isEnabled());
    EXPECT_FALSE(Box("befpat1")->isEnabled());
    EXPECT_FALSE(W("scratchpad1")->isEnabled());
    EXPECT_EQ(Image("hcpstate1"), 2);
    EXPECT_EQ(Image("note1"), 6);

    ChooseType(1, 2);
    EXPECT_EQ(Audit->GetHCP(1), 2);
    for (const char *name : {"befpat1", "aftpat4", "gloves3", "nails1", "rings1", "bracelets1", "scratchpad1"})
        EXPECT_TRUE(W(name)->isEnabled()) << name;
    // A type opens the group's boxes but not missed, which becomes available once the row has a
    // moment, as the check after befpat1 shows.
    EXPECT_FALSE(Box("missed1")->isEnabled());
    EXPECT_FALSE(Box("befpat5")->isEnabled()); // other group untouched

    ClickBox("befpat1");
    EXPECT_TRUE(Row(1, 1).BefPat);
    EXPECT_EQ(Image("hcpstate1"), 4);
    EXPECT_EQ(Image("note1"), 7);
    EXPECT_TRUE(Box("missed1")->isEnabled());
    EXPECT_TRUE(Box("missed1")->isChecked());
    EXPECT_TRUE(PageGrey(1));

    // Rub passes and starts the timer of a BEFPAT row.
    ClickBox("rub1");
    EXPECT_TRUE(Row(1, 1).Rub);
    EXPECT_FALSE(Box("missed1")->isChecked());
    EXPECT_EQ(Image("hcpstate1"), 3);
    EXPECT_TRUE(W("timer1")->isVisible());
    EXPECT_EQ(W<QPushButton>("timer1")->text(), "0 s");
    // Exact equality works because the test clock stands still between calls of AdvanceClock.
    EXPECT_DOUBLE_EQ(Row(1, 1).TimerStart, Now());

    // Wash clears rub through the model, and the log holds both steps.
    const int logBefore = Audit->Transactions().Count();
    ClickBox("wash1");
    EXPECT_TRUE(Row(1, 1).Wash);
    EXPECT_FALSE(Row(1, 1).Rub);
    EXPECT_FALSE(Box("rub1")->isChecked());
    EXPECT_TRUE(Box("wash1")->isChecked());
    // One click gives two log entries: rub cleared and wash set.
    EXPECT_EQ(Audit->Transactions().Count(), logBefore + 2);
    EXPECT_TRUE(Audit->IsTimerRunning(1)); // it was running already

    // Clearing wash again falls back to missed and resets the timer.
    ClickBox("wash1");
    EXPECT_TRUE(Box("missed1")->isChecked());
    EXPECT_TRUE(Audit->IsMissed(1));
    EXPECT_FALSE(W("timer1")->isVisible());
    EXPECT_EQ(Row(1, 1).TimerStart, 0);
    EXPECT_EQ(Image("hcpstate1"), 4);
    // A click on a checked missed box leaves it checked.
    ClickBox("missed1");
    EXPECT_TRUE(Box("missed1")->isChecked());

    ClickBox("gloves1");
    ClickBox("nails1");
    EXPECT_TRUE(Row(1, 1).Gloves);
    EXPECT_TRUE(Row(1, 1).Nails);
    W<QComboBox>("hcp1")->setCurrentIndex(2);
    // 67 is the character code of C: index 2 counted from A, which is 65.
    EXPECT_EQ(Audit->GetHCPLetter(1), 67);

    // A moment ticked and cleared again disables gloves on that row until the page is shown.
    ClickBox("aftbfl2");
    ClickBox("aftbfl2");
    EXPECT_FALSE(Box("gloves2")->isEnabled());
    // With its one moment cleared the row has no state to show, so the image goes back to 2 rather
    // than to missed.
    EXPECT_EQ(Image("hcpstate2"), 2);
    Window->UpdatePage(1);
    EXPECT_TRUE(Box("gloves2")->isEnabled());
}

TEST_F(AuditWindow, NotesScratchpadAndComment)
{
    Open();
    // The list named 5 serves rows 5 to 8, so this makes rows 6 and 7 usable below.
    ChooseType(5, 1);
    EXPECT_FALSE(W("afttps6")->isVisible()); // no fifth moment in the four moments method
    ClickBox("aftpat6");
    EXPECT_TRUE(Row(1, 6).AftPat);
    EXPECT_EQ(Image("note6"), 7);
    WhenModalOpens([](QWidget *dialog) {
        auto *list = Find<QComboBox>(dialog, "cannedmessage");
        EXPECT_TRUE(list->isEnabled());
        // The prompt entry plus the two lines of [Notes].
        EXPECT_EQ(list->count(), 3);
        Find<QPlainTextEdit>(dialog, "auditmessage")->setPlainText("Seen at bed 4");
        list->setCurrentIndex(0);
        // Setting the index from code does not raise activated, which Qt emits for a choice made
        // by the user, so the test emits it. Index 0 is the prompt and must add no text; index 2
        // appends the second note on a new line.
        emit list->activated(0);
        list->setCurrentIndex(2);
        emit list->activated(2);
        Click(dialog, "okbutton");
    });
    ClickBox("note6");
    EXPECT_EQ(Audit->GetNotes(6), "Seen at bed 4\nWrong technique");
    EXPECT_EQ(Image("note6"), 8);

    // Cancel keeps the note.
    WhenModalOpens([](QWidget *dialog) {
        Find<QPlainTextEdit>(dialog, "auditmessage")->setPlainText("changed");
        Click(dialog, "cancelbutton");
    });
    ClickBox("note6");
    EXPECT_EQ(Audit->GetNotes(6), "Seen at bed 4\nWrong technique");
    EXPECT_EQ(Image("note6"), 8);

    // The prompt entry adds nothing; without [Notes] the list is empty and disabled.
    UpdateConfig([](TIniFile &ini) { ini.EraseSection("Notes"); });
    WhenModalOpens([](QWidget *dialog) {
        auto *list = Find<QComboBox>(dialog, "cannedmessage");
        EXPECT_EQ(list->count(), 0);
        EXPECT_FALSE(list->isEnabled());
        Click(dialog, "okbutton");
    });
    ClickBox("note7");
    EXPECT_EQ(Audit->GetNotes(7), "");
    EXPECT_EQ(Image("note7"), 6); // a note without a moment stays grey

    QTest::keyClicks(W("scratchpad5"), "bed 4");
    EXPECT_EQ(Audit->GetScratchpadNote(5), "bed 4");

    QTest::keyClicks(W("comment"), "late morning");
    EXPECT_EQ(Audit->Comment(), "late morning");
    // "late morning" has 12 characters, counting the space.
    EXPECT_EQ(W<QLabel>("commentlabel")->text(), "Comment (12/255)");
    EXPECT_TRUE(Prompts.Texts.isEmpty());

    // Row 6 holds exactly the moment, no rub or wash yet, and the note; row 7 nothing.
    TAuditRecord expected6;
    expected6.AftPat = true;
    expected6.Notes = "Seen at bed 4\nWrong technique";
    // Type, letter and modification time are copied from the real row and so are not tested here.
    // The other fields keep their defaults, and the comparison of the whole record fails if a
    // click has set one of them by accident.
    expected6.HCP = Row(1, 6).HCP;
    expected6.HCPLetter = Row(1, 6).HCPLetter;
    expected6.LastModified = Row(1, 6).LastModified;
    EXPECT_EQ(Row(1, 6), expected6);
    EXPECT_TRUE(Audit->IsMissed(6));
    EXPECT_FALSE(Audit->MomentSelected(7));
}

TEST_F(AuditWindow, PagesKeepTheirRowsAndShowingAPageRecordsNothing)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    ClickBox("gloves1");
    ClickBox("rings1");
    const int logCount = Audit->Transactions().Count();
    const double modified = Row(1, 1).LastModified;
    // Moves the clock on, so that a row touched merely by being shown would get a different
    // LastModified and fail the last check.
    AdvanceClock(10);

    Click(Window.get(), "page2");
    EXPECT_EQ(Audit->ActivePage(), 2);
    EXPECT_EQ(W<QLabel>("page2")->frameShape(), QFrame::Box);
    EXPECT_FALSE(Box("befpat1")->isChecked());
    EXPECT_FALSE(Box("gloves1")->isChecked());
    // The type belongs to a page as well: the choice made on page 1 does not appear on page 2.
    EXPECT_EQ(W<QComboBox>("hcptype1")->currentIndex(), 0);
    EXPECT_TRUE(PageGrey(1));
    EXPECT_FALSE(PageGrey(2));
    ChooseType(1, 2);
    ClickBox("befasp3");
    EXPECT_TRUE(PageGrey(2));
    EXPECT_TRUE(Audit->GetRecord(2, 3).BefAsp);
    ClickBox("befasp3");
    // The type chosen for the group is still there, so a type without a moment does not make a
    // page count as used.
    EXPECT_FALSE(PageGrey(2));

    Click(Window.get(), "page1");
    EXPECT_TRUE(Box("befpat1")->isChecked());
    EXPECT_TRUE(Box("gloves1")->isChecked());
    EXPECT_TRUE(Box("rings1")->isChecked());
    EXPECT_EQ(W<QComboBox>("hcptype1")->currentIndex(), 1);
    EXPECT_EQ(Audit->Transactions().Count(), logCount + 3); // page 2's type and two clicks only
    EXPECT_EQ(Row(1, 1).LastModified, modified);
}

TEST_F(AuditWindow, ChoosingNoTypeClearsTheGroupAfterAsking)
{
    Open();
    ChooseType(9, 1);
    W<QComboBox>("hcp9")->setCurrentIndex(3);
    ClickBox("befpat10");
    ClickBox("rub10");
    QTest::keyClicks(W("scratchpad9"), "x");
    // Copies taken before the question, compared with the rows once the answer was No.
    const TAuditRecord first = Row(1, 9), second = Row(1, 10);
    const int logCount = Audit->Transactions().Count();

    // No: the list goes back to the professional and nothing in the audit changes.
    Prompts.Answers = {TPromptAnswer::No};
    ChooseType(9, 0);
    ASSERT_EQ(Prompts.Texts.size(), 1);
    // Rows 9 to 12 are the third group, hence HCP 3: (9 - 1) / 4 + 1.
    EXPECT_EQ(Prompts.Texts[0], "Clear HCP 3? Everything recorded for this professional on this page will be lost.");
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Confirmation);
    EXPECT_EQ(W<QComboBox>("hcptype9")->currentIndex(), 1);
    EXPECT_EQ(Row(1, 9), first);
    EXPECT_EQ(Row(1, 10), second);
    // Putting the list back to its former entry must not be logged as a new choice.
    EXPECT_EQ(Audit->Transactions().Count(), logCount);
    EXPECT_TRUE(Box("rub10")->isChecked());
    EXPECT_TRUE(Box("befpat10")->isEnabled());

    // Yes (here reached with the arrow key): the group is cleared.
    Prompts.Answers = {TPromptAnswer::Yes};
    // From index 1 the Up key moves to the prompt entry at index 0, so the keyboard takes the same
    // path as ChooseType.
    QTest::keyClick(W("hcptype9"), Qt::Key_Up);
    EXPECT_EQ(Prompts.Texts.size(), 2);
    EXPECT_EQ(W<QComboBox>("hcptype9")->currentIndex(), 0);
    // All four rows are compared, including 11 and 12 where nothing was recorded: the reset sets
    // their modification time too.
    for (int r = 9; r <= 12; ++r) {
        TAuditRecord empty;
        empty.LastModified = Now(); // the reset touches the row
        EXPECT_EQ(Row(1, r), empty) << r;
    }
    // -1 is QComboBox's value for no selection; index 0 would mean the letter A.
    EXPECT_EQ(W<QComboBox>("hcp9")->currentIndex(), -1);
    EXPECT_EQ(W<QPlainTextEdit>("scratchpad9")->toPlainText(), "");
    EXPECT_FALSE(Box("befpat10")->isEnabled());
    EXPECT_TRUE(Box("missed10")->isChecked());
    EXPECT_FALSE(W("timer10")->isVisible());

    // A group with only its type and letter is cleared without a question.
    ChooseType(13, 2);
    W<QComboBox>("hcp13")->setCurrentIndex(4);
    ChooseType(13, 0);
    // Still the two questions from before: a type and a letter alone do not count as recorded
    // data.
    EXPECT_EQ(Prompts.Texts.size(), 2);
    EXPECT_EQ(Audit->GetHCP(13), 0);
    EXPECT_FALSE(Box("befpat13")->isEnabled());
}

TEST_F(AuditWindow, AWheelNotchOverAClosedListChangesNothing)
{
    Open();
    ChooseType(1, 1);
    W<QComboBox>("hcp1")->setCurrentIndex(2);
    ClickBox("befpat1");
    const TAuditRecord before = Row(1, 1);
    // The second pair belongs to a group without a type, where a notch that took effect would
    // choose a professional nobody picked.
    for (const char *name : {"hcptype1", "hcp1", "hcptype5", "hcp5"}) {
        auto *list = W<QComboBox>(name);
        const int index = list->currentIndex();
        // One notch up and two down, so that the moves don't cancel out. A list at index 1 that
        // reacted would go to 0, 1 and 2 and end on a different entry.
        for (int delta : {120, -120, -120}) {
            const QPointF at = list->rect().center();
            QWheelEvent wheel(at, list->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(list, &wheel);
        }
        EXPECT_EQ(list->currentIndex(), index) << name;
    }
    EXPECT_EQ(Row(1, 1), before);
    EXPECT_EQ(Audit->GetHCP(5), 0);
    EXPECT_TRUE(Prompts.Texts.isEmpty());
}

TEST_F(AuditWindow, EnterNeverEndsTheSession)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    // Any dialog Enter opens is noted and dismissed, so a fault shows as a failure, not a hang.
    QStringList opened;
    QTimer guard;
    guard.setInterval(10);
    // A modal dialog runs its own event loop, in which this timer still fires, so it can close the
    // dialog while keyClick is waiting. The audit window itself is left out, as rejecting it would
    // end the session under test.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (modal && modal != Window.get()) {
            opened << modal->windowTitle();
            modal->reject();
        }
    });
    guard.start();
    for (const char *name : {"befpat1", "rub1", "hcptype1", "hcp1", "note1", "scratchpad1", "comment", "hcptype5"}) {
        QWidget *w = W(name);
        w->setFocus();
        // Qt reports the main key as Key_Return and the keypad key as Key_Enter, and a QDialog
        // presses its default button for both.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(w, key);
            QApplication::processEvents();
        }
        EXPECT_TRUE(Window->isVisible()) << name;
    }
    EXPECT_TRUE(opened.isEmpty()) << opened.join(", ").toStdString();
    EXPECT_TRUE(Prompts.Texts.isEmpty());
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));
    EXPECT_TRUE(Row(1, 1).BefPat);
    EXPECT_EQ(Audit->GetHCP(1), 1);
}

TEST_F(AuditWindow, TimersCountUpStopByClickAndEndWhenAbandoned)
{
    Open();
    ChooseType(1, 1);
    // Aftpat and befpat start a timer when rub or wash is ticked; befasp on row 3 is the
    // counterexample.
    ClickBox("aftpat2");
    ClickBox("rub2");
    ClickBox("befasp3"); // not a timed moment
    ClickBox("rub3");
    EXPECT_FALSE(W("timer3")->isVisible());
    ClickBox("befpat4");
    ClickBox("wash4");
    AdvanceClock(7);
    // AdvanceClock only moves the time. The labels change when this method runs, so it is called
    // after each step.
    Window->OnUpdateRunningTimers();
    EXPECT_EQ(W<QPushButton>("timer2")->text(), " 07 s");

    Click(Window.get(), "timer2");
    EXPECT_FALSE(W("timer2")->isEnabled());
    EXPECT_EQ(W<QPushButton>("timer2")->text(), " 07 s");
    EXPECT_FALSE(Audit->IsTimerRunning(2));
    EXPECT_NEAR(Audit->GetDuration(2), 7 * OneSecond, 1e-9);

    // Row 4 runs past the audit's auto-stop time of 15 s: ended by the model within a
    // tick, stored as its start + 25 s, and shown as ended by the program, never as a
    // measured 15 or 25 s.
    Audit->SetAutoStopDuration(15);
    // 7 + 8 = 15 seconds: the limit is reached but not passed, so the timer still runs. One second
    // more, at 16, ends it.
    AdvanceClock(8);
    Window->OnUpdateRunningTimers();
    EXPECT_TRUE(Audit->IsTimerRunning(4));
    EXPECT_EQ(W<QPushButton>("timer4")->text(), " 15 s");
    AdvanceClock(1);
    Window->OnUpdateRunningTimers();
    EXPECT_FALSE(Audit->IsTimerRunning(4));
    EXPECT_FALSE(W("timer4")->isEnabled());
    EXPECT_NEAR(Audit->GetDuration(4), MAXTIMERDURATION * OneSecond, 1e-9);
    EXPECT_EQ(W<QPushButton>("timer4")->text(), "auto");

    // Shown again later, each ended timer says the same: the hand stop its duration.
    Click(Window.get(), "page2");
    Click(Window.get(), "page1");
    EXPECT_TRUE(W("timer4")->isVisible());
    EXPECT_FALSE(W("timer4")->isEnabled());
    EXPECT_EQ(W<QPushButton>("timer4")->text(), "auto");
    EXPECT_EQ(W<QPushButton>("timer2")->text(), " 07 s");
    EXPECT_EQ(Audit->TimerEnding(1, 2), TAuditObj::TTimerEnding::ByHand);
    EXPECT_EQ(Audit->TimerEnding(1, 4), TAuditObj::TTimerEnding::NotByHand);

    // Ticking rub on a stopped row starts it again from zero.
    ClickBox("wash4");
    ClickBox("rub4");
    EXPECT_TRUE(Audit->IsTimerRunning(4));
    EXPECT_EQ(W<QPushButton>("timer4")->text(), "0 s");
}

TEST_F(AuditWindow, FooterCountsObservationsAndDuration)
{
    Open();
    ChooseType(1, 1);
    // Three moments on three rows: they count as observations without a rub or wash.
    for (const char *name : {"befpat1", "aftpat2", "aftbfl3"})
        ClickBox(name);
    // 65 seconds since the window was opened, shown as 1 minute and 5 seconds.
    AdvanceClock(65);
    Window->OnUpdateRunningTimers();
    EXPECT_EQ(W<QLabel>("auditruntime")->text(), "Observations : 3 | Duration : 01 m 05 s");
}

TEST_F(AuditWindow, AutosaveEveryFiveMinutesWithoutRegistering)
{
    Open();
    QTimer *timer = Window->BackupTimer();
    // 300000 ms is five minutes. The timer alternates between two intervals: the tick that saves
    // shortens it to 3000, and the following tick sets it back to 300000.
    EXPECT_EQ(timer->interval(), 300000);
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
    ChooseType(1, 1);
    ClickBox("befpat1");
    Window->backuptimerTimer();
    EXPECT_EQ(timer->interval(), 3000);
    ASSERT_TRUE(QFile::exists(Session + ".kivoautosave"));
    // An autosave must not appear in [Audit Headers], where finished audits are listed.
    EXPECT_FALSE(Registered());
    TAuditObj copy;
    ASSERT_TRUE(LoadFromStream(copy, Session + ".kivoautosave").Loaded);
    EXPECT_TRUE(copy.GetRecord(1, 1).BefPat);
    Window->backuptimerTimer();
    EXPECT_EQ(timer->interval(), 300000);
}

TEST_F(AuditWindow, AFailingAutosaveIsReportedOnceUntilItWorksAgain)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    // Two ticks make one full round. With a single tick per call, every second call would meet the
    // pause and save nothing.
    const auto autosave = [this] {
        Window->backuptimerTimer(); // the save
        Window->backuptimerTimer(); // the pause before the next five minutes
    };
    // A folder where the copy goes makes every autosave fail, even for root.
    ASSERT_TRUE(QDir().mkdir(Session + ".kivoautosave"));
    autosave();
    autosave();
    // Two rounds failed, but the warning came with the first alone.
    ASSERT_EQ(Prompts.Texts.size(), 1);
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Warning);
    EXPECT_TRUE(Prompts.Texts[0].startsWith("Autosave is not working: ")) << Prompts.Texts[0].toStdString();
    // The system's reason, not only that it failed.
    EXPECT_TRUE(Prompts.Texts[0].contains(SystemReason(EISDIR))) << Prompts.Texts[0].toStdString();
    EXPECT_TRUE(Window->isVisible());

    // It works again: no message; a later failure is told again.
    ASSERT_TRUE(QDir().rmdir(Session + ".kivoautosave"));
    autosave();
    EXPECT_TRUE(QFileInfo(Session + ".kivoautosave").isFile());
    EXPECT_EQ(Prompts.Texts.size(), 1);
    // The good copy has to go before a folder can take its name again.
    ASSERT_TRUE(QFile::remove(Session + ".kivoautosave"));
    ASSERT_TRUE(QDir().mkdir(Session + ".kivoautosave"));
    autosave();
    EXPECT_EQ(Prompts.Texts.size(), 2);
}

TEST_F(AuditWindow, StopSavesRegistersAndRemovesTheAutosave)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    ClickBox("rub1");
    Window->backuptimerTimer();
    ASSERT_TRUE(QFile::exists(Session + ".kivoautosave"));

    Confirm("Button1", false); // declined: the session goes on
    EXPECT_EQ(ConfirmCaption, "Save Audit");
    EXPECT_EQ(ConfirmText, "Are you sure you want to stop this audit? All observation data collected will be saved to session " +
                               Session + ".");
    EXPECT_TRUE(Window->isVisible());
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));

    // Four seconds on the running timer of row 1, looked for again in the saved file.
    AdvanceClock(4);
    Confirm("Button1", true);
    EXPECT_FALSE(Window->isVisible());
    EXPECT_EQ(Window->result(), QDialog::Accepted);
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
    EXPECT_EQ(ReadConfig().ReadString("Audit Headers", Session, ""), Session + ".kivo");
    TAuditObj saved;
    const TComplianceObj total = LoadFromStream(saved, Session + ".kivo");
    ASSERT_TRUE(total.Loaded);
    // Loading also returns the compliance totals: one moment with a rub makes one pass.
    EXPECT_EQ(total.Total.Pass, 1);
    EXPECT_TRUE(saved.GetRecord(1, 1).Rub);
    // Stop ends a running timer at the moment of stopping, so the file holds 4 seconds and not the
    // length given to an abandoned timer.
    EXPECT_NEAR(saved.GetRecord(1, 1).TimerEnd - saved.GetRecord(1, 1).TimerStart, 4 * OneSecond, 1e-6);
    EXPECT_EQ(saved.FacilityName(), "Hospital A");
}

TEST_F(AuditWindow, CancelLeavesNothing)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    Window->backuptimerTimer();
    Confirm("Button2", false);
    EXPECT_EQ(ConfirmCaption, "Cancel Audit");
    EXPECT_EQ(ConfirmText, "Are you sure you want to abort this audit? The observation data collected will be lost.");
    EXPECT_TRUE(Window->isVisible());
    // Declining must keep the autosave as well, not just the window.
    EXPECT_TRUE(QFile::exists(Session + ".kivoautosave"));
    // The safe answer is the one at hand: the focus and Enter keep the audit, as Escape does.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        QString focused;
        WhenModalOpens([&](QWidget *dialog) {
            // Read while the dialog is open, because the focus moves away when it closes. The null
            // check covers the case that no widget has the focus.
            focused = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
            QTest::keyClick(dialog, Qt::Key(key));
        });
        Click(Window.get(), "Button2");
        EXPECT_EQ(focused, "cancelbutton");
        EXPECT_TRUE(Window->isVisible()) << key;
        EXPECT_TRUE(Audit->GetMomentState(1, 1));
    }
    // The Stop question keeps OK at hand: saving loses nothing.
    WhenModalOpens([](QWidget *dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    Click(Window.get(), "Button1");
    EXPECT_TRUE(Window->isVisible());

    // An accepted Cancel removes the autosave too; a copy left behind would be offered for
    // recovery at the next start.
    Confirm("Button2", true);
    EXPECT_FALSE(Window->isVisible());
    EXPECT_EQ(Window->result(), QDialog::Rejected);
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));
    EXPECT_FALSE(Registered());
}

TEST_F(AuditWindow, AFailedStopKeepsTheWindowTheDataAndTheAutosave)
{
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    ClickBox("wash1");
    Window->backuptimerTimer();
    // A folder in the audit file's place makes the save fail, even for root.
    ASSERT_TRUE(QDir().mkdir(Session + ".kivo"));
    Confirm("Button1", true);
    EXPECT_TRUE(Window->isVisible());
    ASSERT_EQ(Prompts.Texts.size(), 1);
    EXPECT_TRUE(Prompts.Texts[0].startsWith("The audit could not be saved to session " + Session)) << Prompts.Texts[0].toStdString();
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Error);
    EXPECT_TRUE(QFile::exists(Session + ".kivoautosave"));
    // A failed save must leave no entry in [Audit Headers], which would name an audit file that
    // cannot be loaded.
    EXPECT_FALSE(Registered());
    EXPECT_TRUE(Row(1, 1).Wash);
    EXPECT_TRUE(Box("wash1")->isChecked());

    // Once the obstacle is gone, Stop succeeds.
    ASSERT_TRUE(QDir().rmdir(Session + ".kivo"));
    // The second Stop uses the same window, so the failure must not have closed it or changed what
    // it recorded.
    Confirm("Button1", true);
    EXPECT_FALSE(Window->isVisible());
    EXPECT_TRUE(Registered());
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
}

TEST_F(AuditWindow, LeavingForAShutdownKeepsTheAuditAsItsAutosaveCopy)
{
    Open();
    ChooseType(1, 1);
    ClickBox("aftpat2");
    ClickBox("rub2"); // its timer still runs
    // The lock exists while the window is open and marks the session as in use. Leaving has to
    // remove it, so that the next start can offer the copy.
    ASSERT_TRUE(QFile::exists(Tkivoauditformwindow::SessionLockFileName(Session)));
    Window->LeaveForShutdown();
    EXPECT_FALSE(Window->isVisible());
    EXPECT_EQ(Window->result(), QDialog::Rejected);
    EXPECT_TRUE(Prompts.Texts.isEmpty()); // neither the Stop nor the Cancel question
    EXPECT_FALSE(QFile::exists(Tkivoauditformwindow::SessionLockFileName(Session)));
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));
    EXPECT_FALSE(Registered());
    TAuditObj copy;
    ASSERT_TRUE(LoadFromStream(copy, Session + ".kivoautosave").Loaded);
    EXPECT_TRUE(copy.GetRecord(1, 2).Rub);
    // Unlike Stop, leaving does not end the timer; the copy keeps it running.
    EXPECT_TRUE(copy.IsTimerRunning(2));
}

TEST_F(AuditWindow, AutofillAsksThenFillsEveryPage)
{
    // All ten pages are shown, so that the grey of each page button can be checked.
    Open(10);
    Prompts.Answers = {TPromptAnswer::No};
    QTest::keyClick(Window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    // value(0) gives an empty string if no prompt came, so a shortcut that did nothing shows as a
    // failed comparison and not as an access outside the list.
    EXPECT_EQ(Prompts.Texts.value(0), "Are you sure you want to Auto fill this audit ?  Any actual audit data will be lost!");
    EXPECT_FALSE(Audit->DataOnPage(1));

    Prompts.Answers = {TPromptAnswer::Yes};
    Window->AutoFillAuditExecute();
    // Ten pages of 16 rows have room for 160 observations; the fill completes 150 of them.
    EXPECT_EQ(Audit->CompletedObservations(), 150);
    // The fill goes through the pages and must return to the first, whose boxes are checked next.
    EXPECT_EQ(Audit->ActivePage(), 1);
    for (int k = 1; k <= 10; ++k)
        EXPECT_TRUE(PageGrey(k)) << k;
    EXPECT_TRUE(Box("befpat1")->isChecked());
    EXPECT_EQ(Image("hcpstate3"), 4);
}

// ---- the session as the main window runs it, and recovery at start-up ----------

class AuditSession : public AuditWindow {};

TEST_F(AuditSession, NewAuditRecordedAndStopped)
{
    UpdateConfig([](TIniFile &ini) {
        ini.WriteInteger("Audit Configuration", "MomentMethod", 1);
        ini.WriteInteger("Audit Configuration", "AutoStopTimer", 12);
    });
    // Must be gone at the end: the comment typed in the dialog replaces it.
    Audit->SetComment("left over");
    TKivoSettings settings;
    settings.EnforceUsernameMatching = false;
    bool windowSeen = false;
    WhenModalOpens([&](QWidget *dialog) {
        Find<QComboBox>(dialog, "facilities")->setCurrentIndex(1);
        Find<QComboBox>(dialog, "PCA")->setCurrentIndex(1);
        Find<QComboBox>(dialog, "observers")->setCurrentIndex(1);
        QTest::keyClicks(Find(dialog, "comment"), "ward round");
        // Handlers are nested in the order the dialogs open: opening dialog, audit window, Stop
        // confirmation. Each is queued before the click that leads to it, since that click does
        // not return until the next dialog is done. The captures by reference hold because all of
        // it runs inside RunNewAuditSession.
        WhenModalOpens([&](QWidget *window) {
            windowSeen = true;
            EXPECT_EQ(window->objectName(), "kivoauditformwindow");
            EXPECT_TRUE(Find(window, "afttps1")->isVisible()); // five moments
            Find<QComboBox>(window, "hcptype1")->setCurrentIndex(1);
            Click(window, "afttps1");
            Click(window, "rub1");
            WhenModalOpens([](QWidget *confirm) { Click(confirm, "okbutton"); });
            Click(window, "Button1");
        });
        Click(dialog, "okbutton");
    });
    EXPECT_TRUE(RunNewAuditSession(nullptr, *Audit, settings));
    EXPECT_TRUE(windowSeen);

    const QString name = Audit->SessionName();
    // Only the start is compared; the full name is taken from the audit and then used to find the
    // ini entry and the file.
    EXPECT_TRUE(name.startsWith("H0711-L15a1015")) << name.toStdString();
    EXPECT_EQ(Audit->Comment(), "ward round");
    EXPECT_EQ(Audit->Auditor(), 711);
    EXPECT_EQ(Audit->PatientCareArea(), 268);
    EXPECT_EQ(Audit->PatientCareName(), "3 West");
    EXPECT_EQ(Audit->MomentMethod(), mmFive_Moments_Method);
    EXPECT_EQ(Audit->AutoStopDuration(), 12);
    EXPECT_DOUBLE_EQ(Audit->Date(), EncodeDateTime(2026, 12, 15));
    EXPECT_EQ(ReadConfig().ReadString("Audit Headers", name, ""), name + ".kivo");
    TAuditObj saved;
    ASSERT_TRUE(LoadFromStream(saved, name + ".kivo").Loaded);
    EXPECT_TRUE(saved.GetRecord(1, 1).AftTps);
    EXPECT_EQ(saved.Comment(), "ward round");
}

TEST_F(AuditSession, CancelledDialogLeavesTheAuditAsItWas)
{
    Audit->SetComment("kept");
    WhenModalOpens([](QWidget *dialog) { Click(dialog, "cancelbutton"); });
    EXPECT_FALSE(RunNewAuditSession(nullptr, *Audit, TKivoSettings{}));
    EXPECT_EQ(Audit->Comment(), "kept");
    // The dialog must work on the audit only after OK, so a cancelled one leaves the earlier
    // session name and comment in place.
    EXPECT_EQ(Audit->SessionName(), Session);
}

TEST_F(AuditSession, UnfinishedAuditsAreOfferedUnlessStillOpen)
{
    // Two audits in progress: one still open in this copy's window, one whose copy died.
    Open();
    ChooseType(1, 1);
    ClickBox("befpat1");
    Window->backuptimerTimer();
    TAuditObj other;
    other.SetFileName("H0711-L15a101033-5");
    // The setters below take a row but no page, so the active page is chosen first.
    other.SetActivePage(1);
    other.SetHCP(1, 2);
    other.SetMomentState(1, 4, true);
    other.SetWashState(1, wtWash, true);
    other.SetTimeStart(1); // running when the program ended
    // Written without a window, so nothing holds this session and its copy counts as left behind.
    SaveAudit(other, ".kivoautosave");
    AdvanceClock(3600);

    Prompts.Answers = {TPromptAnswer::No};
    OfferUnfinishedAudits(nullptr);
    // Comparing the whole list also proves that the session still open in the window was not asked
    // about.
    EXPECT_EQ(Prompts.Texts, QStringList({"An unfinished audit was found: H0711-L15a101033-5. Recover it?"}));
    // No is not a deletion: the copy stays and is offered again by the next call.
    EXPECT_TRUE(QFile::exists("H0711-L15a101033-5.kivoautosave"));
    EXPECT_FALSE(QFile::exists("H0711-L15a101033-5.kivo"));

    Prompts.Answers = {TPromptAnswer::Yes};
    OfferUnfinishedAudits(nullptr);
    EXPECT_FALSE(QFile::exists("H0711-L15a101033-5.kivoautosave"));
    EXPECT_EQ(ReadConfig().ReadString("Audit Headers", "H0711-L15a101033-5", ""), "H0711-L15a101033-5.kivo");
    TAuditObj recovered;
    ASSERT_TRUE(LoadFromStream(recovered, "H0711-L15a101033-5.kivo").Loaded);
    EXPECT_TRUE(recovered.GetRecord(1, 1).Wash);
    // The timer that ran when the program ended counts as abandoned, not as an hour.
    EXPECT_NEAR(recovered.GetRecord(1, 1).TimerEnd - recovered.GetRecord(1, 1).TimerStart,
                MAXTIMERDURATION * OneSecond, 1e-6);
    EXPECT_TRUE(QFile::exists(Session + ".kivoautosave"));
    // One question per call so far, both about the other audit.
    EXPECT_EQ(Prompts.Texts.size(), 2);

    // Once its copy has died without Stop or Cancel (its lock names a process that is
    // gone), the first audit is offered too.
    Window.reset();
    // The window is destroyed first; only then is the lock file written by hand, so that it isn't
    // the live window's own lock that is replaced.
    QFile lock(Tkivoauditformwindow::SessionLockFileName(Session));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // QLockFile's layout: process id, program name and host name, one per line. The host has to be
    // this machine, because a process id can be checked for a running process only on its own
    // computer.
    lock.write("999999\nkivo\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    Prompts.Answers = {TPromptAnswer::Yes};
    OfferUnfinishedAudits(nullptr);
    // Index 2 is the third question, after the two about the other audit.
    EXPECT_EQ(Prompts.Texts.value(2), "An unfinished audit was found: " + Session + ". Recover it?");
    EXPECT_TRUE(Registered());
}

} // namespace
