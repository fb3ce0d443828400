/*
 * Drives the progress window on its own, without a sync run: its height after errors, when its
 * memo is emptied, when the bar shows, and calls made from a helper thread. Text, position, total
 * and error flag all enter through UpdateProgress, and the tests read the result back from the
 * widgets. The pause per line is zero except in the last test, which measures it.
 */
#include "support/guitest.h"

#include "sync_ui/kivosyncinprogressdialogbox.h"
#include "widgets/backgroundcall.h"

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>
#include <stdexcept>

using kivo::Tsyncinprogressdialog;
using kivo::test::TGuiTest;

class SyncProgressDialog : public TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        // Otherwise every UpdateProgress call would wait out its pause.
        Dialog.SetPauseMs(0);
    }
    // Built anew for each test, so lines and height never carry over. As a member it is
    // constructed before SetUp runs, so the QApplication must already exist by then.
    Tsyncinprogressdialog Dialog;
};

// Lines with and without the error flag: the window grows at the first error and
// Close shrinks and hides it again.
TEST_F(SyncProgressDialog, GrowsOnErrorAndCloseResetsIt)
{
    Dialog.show();
    EXPECT_EQ(Dialog.height(), Tsyncinprogressdialog::NormalHeight);
    Dialog.UpdateProgress("Connecting to http://a", 10, 100, false);
    EXPECT_FALSE(Dialog.ExpandOnError());
    Dialog.UpdateProgress("x.kivo was unable to sync", 40, 100, true);
    EXPECT_TRUE(Dialog.ExpandOnError());
    EXPECT_EQ(Dialog.height(), Tsyncinprogressdialog::ErrorHeight);
    Dialog.UpdateProgress("y.kivo successfully sync'd", 40, 100, false);
    EXPECT_EQ(Dialog.height(), Tsyncinprogressdialog::ErrorHeight) << "a later clean line keeps it open";
    EXPECT_EQ(Dialog.Lines(), QStringList({"Connecting to http://a", "x.kivo was unable to sync",
                                           "y.kivo successfully sync'd"}));
    auto *close = Find<QPushButton>(&Dialog, "Button1");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text(), "Close");
    // The button's lower edge lies between the two heights, so the small window cuts it off and
    // the grown one shows it whole.
    EXPECT_GE(close->y() + close->height(), Tsyncinprogressdialog::NormalHeight) << "out of view until an error";
    EXPECT_LE(close->y() + close->height(), Tsyncinprogressdialog::ErrorHeight);
    Click(&Dialog, "Button1");
    EXPECT_FALSE(Dialog.isVisible());
    EXPECT_FALSE(Dialog.ExpandOnError());
    EXPECT_EQ(Dialog.height(), Tsyncinprogressdialog::NormalHeight);
}

// Showing empties the memo, but a window still open after an error keeps its lines.
TEST_F(SyncProgressDialog, ShowEmptiesTheMemoOnlyWhenItWasHidden)
{
    Dialog.show();
    Dialog.UpdateProgress("first run", 10, 100, true);
    Dialog.show(); // next run while still open
    Dialog.UpdateProgress("second run", 10, 100, false);
    EXPECT_EQ(Dialog.Lines(), QStringList({"first run", "second run"}));
    // Hidden without Close: being hidden is enough for the next show to empty the memo.
    Dialog.hide();
    Dialog.show();
    EXPECT_TRUE(Dialog.Lines().isEmpty());
}

TEST_F(SyncProgressDialog, TotalZeroHidesTheBar)
{
    Dialog.show();
    auto *bar = Find<QProgressBar>(&Dialog, "ProgressBar1");
    ASSERT_TRUE(bar);
    EXPECT_FALSE(bar->isVisible()) << "hidden at first";
    Dialog.UpdateProgress("a", 40, 100, false);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 40);
    // With a total of 0 there is no scale for the position 100, so the bar goes away; the next
    // line with a real total brings it back at 60.
    Dialog.UpdateProgress("b", 100, 0, false);
    EXPECT_FALSE(bar->isVisible());
    Dialog.UpdateProgress("c", 60, 100, false);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 60);
}

// Lines reported from a helper thread reach the window, each after its pause, while
// the UI thread keeps handling events; an error of the work comes back to the caller.
TEST_F(SyncProgressDialog, LinesFromAHelperThreadArriveWhileTheWindowStaysAlive)
{
    Dialog.SetPauseMs(50);
    Dialog.show();
    int uiTicks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++uiTicks; });
    // The ticker fires only while the UI thread handles events, so its count shows whether that
    // thread was blocked.
    ticker.start(5);
    QElapsedTimer clock;
    clock.start();
    // Returns only when the work is done, which makes capturing locals by reference sound.
    kivo::RunKeepingWindowsAlive([&] {
        for (int i = 0; i < 4; ++i)
            Dialog.UpdateProgress(QString("line %1").arg(i), 10 * i, 100, false);
    });
    // Four lines at 50 ms make 200 ms; 10 ms are allowed for timer inaccuracy, so 190 is the
    // floor.
    EXPECT_GE(clock.elapsed(), 4 * 50 - 10) << "each line pauses";
    clock.restart();
    const int ticksBefore = uiTicks;
    kivo::RunKeepingWindowsAlive([&] { Dialog.Pause(100); });
    EXPECT_GE(clock.elapsed(), 95) << "a run's pause for an error text";
    // A 100 ms pause has room for about 20 ticks of 5 ms; asking for more than 3 leaves slack for
    // a busy machine.
    EXPECT_GT(uiTicks, ticksBefore + 3);
    clock.restart();
    Dialog.Pause(100);
    EXPECT_GE(clock.elapsed(), 95) << "on the UI thread too";
    // Pause itself adds no line, so only the four from the loop are there.
    EXPECT_EQ(Dialog.Lines().size(), 4);
    EXPECT_GT(uiTicks, 5) << "the UI thread handled events meanwhile";
    // An exception leaving a thread's function would end the program, so it has to be carried over
    // and thrown again in the caller.
    EXPECT_THROW(kivo::RunKeepingWindowsAlive([] { throw std::runtime_error("disk full"); }), std::runtime_error);
}
