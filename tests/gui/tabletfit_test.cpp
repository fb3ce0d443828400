// The audit window and the dialogs on tablets and desktops of every common size, and
// the touch layout.
#include "support/guitest.h"

#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivonewauditform.h"
#include "audit_ui/predefinednotesdialog.h"
#include "audit_ui/stopauditdialogbox.h"
#include "foundation/kivosettings.h"
#include "main_ui/kivosetupform.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "sync_ui/kivologindialogbox.h"
#include "sync_ui/kivosyncinprogressdialogbox.h"
#include "widgets/screenfit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QScroller>
#include <QTest>
#include <memory>

using namespace kivo;
using kivo::test::TGuiTest;

namespace {

struct TScreen {
    int Width, Height;
    double Scale;
};

// Scaling makes a window's logical size smaller: a 1024 x 600 screen at 200 % gives
// windows 512 x 300, and everything is laid out in logical pixels.
const TScreen Screens[] = {
    {1024, 600, 1},  {1024, 600, 1.5},  {1024, 600, 2},  {1280, 800, 1},  {1280, 800, 1.5},
    {1280, 800, 2},  {1366, 768, 1},    {1366, 768, 1.5}, {1366, 768, 2}, {1920, 1080, 1},
    {1920, 1080, 1.5}, {1920, 1080, 2}, {800, 1280, 1},  {800, 1280, 1.5},
};

QSize Logical(const TScreen &s) { return QSize(int(s.Width / s.Scale), int(s.Height / s.Scale)); }

std::string Describe(const TScreen &s)
{
    return QStringLiteral("%1x%2 at %3 %").arg(s.Width).arg(s.Height).arg(s.Scale * 100).toStdString();
}

// Containers whose content is larger than their view by design, and Qt's own parts.
bool Container(const QWidget *w)
{
    static const QStringList names{"auditgrid", "auditpanel", "headerscroll", "headerstrip", "dialogbody", "dialogcontent"};
    return names.contains(w->objectName()) || w->objectName().startsWith(QLatin1String("qt_"));
}

// Why w cannot be brought into view inside top, or empty when it can: it lies inside
// top, or inside the content of a scroll area that scrolls far enough to show it and is
// itself in view.
QString Unreachable(QWidget *w, QWidget *top)
{
    QRect r(QPoint(0, 0), w->size());
    QWidget *current = w;
    bool scrollsItself = qobject_cast<QAbstractScrollArea *>(w) != nullptr;
    while (current != top) {
        QWidget *parent = current->parentWidget();
        if (!parent)
            return QStringLiteral("is not inside the window");
        auto *area = qobject_cast<QScrollArea *>(parent->parentWidget());
        if (area && area->widget() == current) {
            if (!current->rect().contains(r))
                return QStringLiteral("lies at %1,%2 %3x%4, outside the scrolled content's %5x%6")
                    .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).arg(current->width()).arg(current->height());
            const QSize view = area->viewport()->size();
            // A text box or list scrolls itself: the part of it the view holds is enough.
            if (scrollsItself)
                r.setSize(r.size().boundedTo(view));
            scrollsItself = false;
            if (r.width() > view.width() || r.height() > view.height())
                return QStringLiteral("is larger than the view (%1x%2) that would show it").arg(view.width()).arg(view.height());
            if (r.right() + 1 - view.width() > area->horizontalScrollBar()->maximum())
                return QStringLiteral("is beyond the sideways scrolling of %1").arg(area->objectName());
            if (r.bottom() + 1 - view.height() > area->verticalScrollBar()->maximum())
                return QStringLiteral("is beyond the scrolling of %1").arg(area->objectName());
            r = QRect(area->viewport()->mapTo(area, QPoint(0, 0)), view);
            current = area;
            continue;
        }
        r.translate(current->pos());
        current = parent;
    }
    if (!top->rect().contains(r))
        return QStringLiteral("lies at %1,%2 %3x%4, outside the window's %5x%6")
            .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).arg(top->width()).arg(top->height());
    return QString();
}

// Every named control that is shown can be reached, and the window fits the screen.
void ExpectAllInReach(QWidget *top, QSize screen)
{
    EXPECT_LE(top->width(), screen.width()) << top->objectName().toStdString();
    EXPECT_LE(top->height(), screen.height()) << top->objectName().toStdString();
    // A page or group of named controls is checked through them: it may well be larger
    // than the view that scrolls over it.
    auto holdsNamedControls = [top](QWidget *w) {
        for (QWidget *child : w->findChildren<QWidget *>())
            if (!child->objectName().isEmpty() && !child->objectName().startsWith(QLatin1String("qt_")) &&
                child->isVisibleTo(top))
                return true;
        return false;
    };
    int checked = 0;
    for (QWidget *w : top->findChildren<QWidget *>()) {
        if (w->objectName().isEmpty() || Container(w) || !w->isVisibleTo(top) || holdsNamedControls(w))
            continue;
        ++checked;
        const QString why = Unreachable(w, top);
        EXPECT_TRUE(why.isEmpty()) << top->objectName().toStdString() << ": " << w->objectName().toStdString() << " "
                                   << why.toStdString();
    }
    EXPECT_GT(checked, 0);
}

class TabletFit : public TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        WriteLines(QStringLiteral("kivo2.ini"),
                   {"[HCP Types]", "11=Nurse", "12=Physician", "[Notes]", "1=Gloves not changed",
                    "[PCA]", "268=Hospital A|3 West", "[Auditors]", "711=kim", "[Sync]", "Host=http://10.0.0.5"});
    }
    void TearDown() override
    {
        SetScreenAreaForTesting(QRect());
        Window.reset();
        Audit.reset();
        TGuiTest::TearDown();
    }
    void Layout(const char *setting)
    {
        UpdateConfig([setting](TIniFile &ini) { ini.WriteString(cfg::Options, cfg::TouchLayout, setting); });
    }
    // An audit with every group typed and a timer shown, in a window of the given size.
    void Open(QSize size, TMomentMethod method = mmFive_Moments_Method)
    {
        Window.reset();
        Audit = std::make_unique<TAuditObj>(TReferenceData::FromDeviceConfig());
        Audit->SetFileName(QStringLiteral("H0711-L15a101507-3"));
        Audit->SetFacilityName(QStringLiteral("Hospital A with a rather long name for a title"));
        Audit->SetPatientCareName(QStringLiteral("3 West"));
        Audit->SetMomentMethod(method);
        for (int g : {1, 5, 9, 13})
            Audit->SetHCP(g, 1);
        Audit->SetMomentState(16, 1, true);
        Audit->SetWashState(16, wtRub, true);
        Audit->SetTimeStart(16);
        Window = std::make_unique<Tkivoauditformwindow>();
        Window->Init(*Audit, 10);
        Window->resize(size);
        Window->show();
        QApplication::processEvents();
    }
    template <class T = QWidget>
    T *W(const char *name) { return Find<T>(Window.get(), QString::fromLatin1(name)); }

    std::unique_ptr<TAuditObj> Audit;
    std::unique_ptr<Tkivoauditformwindow> Window;
};

} // namespace

// At every size and scaling, in portrait too, in both layouts and with the widest moment
// method: the grid scrolls rather than cutting anything off, the headings follow it
// sideways, and Stop, Cancel, the page buttons and the counter stay on the screen.
TEST_F(TabletFit, EveryControlOfTheAuditWindowIsInReach)
{
    for (const char *layout : {"off", "on"})
        for (const TScreen &screen : Screens)
            for (TMomentMethod method : {mmFive_Moments_Method, mmTwo_Moments_Method}) {
                SCOPED_TRACE(Describe(screen) + " touch " + layout + " method " + std::to_string(int(method)));
                Layout(layout);
                const QSize size = Logical(screen);
                Open(size, method);
                ASSERT_EQ(Window->size(), size);
                ExpectAllInReach(Window.get(), size);
                for (const char *fixed : {"Button1", "Button2", "page1", "page10", "auditruntime", "headerscroll"}) {
                    QWidget *w = W(fixed);
                    EXPECT_TRUE(Window->rect().contains(QRect(w->mapTo(Window.get(), QPoint()), w->size()))) << fixed;
                }
                // The headings scroll sideways with the grid, as far as it does.
                auto *grid = W<QScrollArea>("auditgrid");
                auto *headings = W<QScrollArea>("headerscroll");
                EXPECT_LE(headings->horizontalScrollBar()->maximum(), grid->horizontalScrollBar()->maximum());
                grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
                EXPECT_EQ(headings->horizontalScrollBar()->value(), headings->horizontalScrollBar()->maximum());
            }
}

// The dialogs around an audit, sync and setup: where the screen is smaller than a
// dialog, the dialog shrinks to it and its content scrolls.
TEST_F(TabletFit, EveryControlOfTheDialogsIsInReach)
{
    for (const TScreen &screen : Screens) {
        SCOPED_TRACE(Describe(screen));
        const QSize size = Logical(screen);
        SetScreenAreaForTesting(QRect(QPoint(0, 0), size));
        auto check = [&](QDialog &dialog) {
            dialog.show();
            QApplication::processEvents();
            ExpectAllInReach(&dialog, size);
            dialog.hide();
        };
        TStopAuditDialog stop;
        stop.SetQuestion(QStringLiteral("Cancel Audit"), QStringLiteral("Are you sure you want to abort this audit?"));
        check(stop);
        Tkivonewaudit newAudit;
        check(newAudit);
        Tkivologinbox login;
        check(login);
        // Its Close button shows only once an error expands it.
        Tsyncinprogressdialog progress;
        progress.SetExpandOnError(true);
        check(progress);
        Tpredefinednotesdialogbox notes;
        check(notes);
        Tkivosetup setup;
        setup.show();
        auto *tabs = Find<QTabWidget>(&setup, "PageControl1");
        for (int i = 0; i < tabs->count(); ++i) {
            if (!tabs->isTabVisible(i))
                continue;
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            SCOPED_TRACE(tabs->tabText(i).toStdString());
            ExpectAllInReach(&setup, size);
        }
    }
}

// The touch layout: every control of a row a finger wide and high, rows and columns in
// their order and with their names, headings in words.
TEST_F(TabletFit, TheTouchLayoutGivesAFingerRoomAndWordsForHeadings)
{
    Layout("on");
    Open(QSize(1280, 800));
    const char *columns[] = {"befpat", "befasp", "aftbfl", "aftpat", "afttps", "missed", "rub",
                             "wash",   "gloves", "timer",  "note"};
    for (int r = 1; r <= 16; ++r) {
        SCOPED_TRACE(r);
        int lastX = -1;
        for (const char *column : columns) {
            QWidget *w = Window->findChild<QWidget *>(QStringLiteral("%1%2").arg(column).arg(r));
            ASSERT_NE(w, nullptr) << column;
            if (!w->isVisibleTo(Window.get()))
                continue;
            EXPECT_GE(w->width(), TouchTarget) << column;
            EXPECT_GE(w->height(), TouchTarget) << column;
            EXPECT_GT(w->x(), lastX) << column << " keeps its column's place";
            lastX = w->x();
        }
        if (r > 1)
            EXPECT_GT(W(QStringLiteral("rub%1").arg(r).toLatin1())->y(), W(QStringLiteral("rub%1").arg(r - 1).toLatin1())->y());
    }
    for (const char *list : {"hcptype1", "hcp1", "nails1", "bracelets1", "rings1", "page3", "Button1", "Button2"}) {
        EXPECT_GE(W(list)->width(), 44) << list;
        EXPECT_GE(W(list)->height(), 44) << list;
    }
    EXPECT_GE(W<QLabel>("note1")->pixmap().width(), 32) << "a note marker seen from arm's length";

    const std::pair<const char *, const char *> headings[] = {
        {"moment1", "Before patient"}, {"moment4", "After patient"}, {"headerMI", "Missed"}, {"headerRU", "Rub"},
        {"headerWA", "Wash"},          {"headerGL", "Gloves"},       {"headerNA", "Nails"},  {"headerBR", "Bracelets"},
        {"headerRI", "Rings"},
    };
    for (const auto &[name, words] : headings) {
        auto *heading = W<QLabel>(name);
        EXPECT_EQ(heading->text(), words);
        for (const QString &word : heading->text().split(QLatin1Char(' ')))
            EXPECT_LE(heading->fontMetrics().horizontalAdvance(word), heading->width()) << word.toStdString() << " is cut";
    }
    // No hover on a touch screen: a tap shows a heading's full text and a second hides it.
    QLabel *hint = W<QLabel>("headerhint");
    QTest::mouseClick(W("moment2"), Qt::LeftButton);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), "Before Patient Aseptic Procedure");
    QTest::mouseClick(W("moment2"), Qt::LeftButton);
    EXPECT_FALSE(hint->isVisible());

    // The desktop layout keeps the compact design and its abbreviations.
    Layout("off");
    Open(QSize(1280, 800));
    EXPECT_EQ(W<QLabel>("moment1")->text(), "BEFPAT");
    EXPECT_EQ(W("rub1")->width(), 20);
}

// A finger that scrolls the grid starts on some box: lifting it there ticks nothing and
// logs nothing; a tap still ticks.
TEST_F(TabletFit, AFingerThatScrollsTicksNoBox)
{
    Layout("on");
    Open(QSize(1024, 600));
    auto *box = W<QCheckBox>("befpat5");
    const int logged = Audit->Transactions().Count();
    const QPoint centre = box->rect().center();
    QTest::mousePress(box, Qt::LeftButton, Qt::NoModifier, centre);
    for (int dy = 5; dy <= 40; dy += 5)
        QTest::mouseMove(box, centre + QPoint(0, -dy));
    QTest::mouseRelease(box, Qt::LeftButton, Qt::NoModifier, centre + QPoint(0, -40));
    QApplication::processEvents();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(Audit->GetMomentState(5, 1));
    EXPECT_EQ(Audit->Transactions().Count(), logged);

    // A tap on a grid that is still gliding only stops it, as on any touch screen; the
    // tap that ticks comes once it rests (how long the glide lasts depends on the machine).
    auto *grid = W<QScrollArea>("auditgrid");
    QScroller *scroller = QScroller::scroller(grid->viewport());
    QTRY_COMPARE(scroller->state(), QScroller::Inactive);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_VERIFY(box->isChecked());
    EXPECT_TRUE(Audit->GetMomentState(5, 1));
}

// The layout follows [Options] TouchLayout, else the screen; Setup writes the choice.
TEST_F(TabletFit, TheTouchLayoutFollowsTheSettingElseTheScreen)
{
    UpdateConfig([](TIniFile &ini) { ini.DeleteKey(cfg::Options, cfg::TouchLayout); });
    EXPECT_FALSE(UseTouchLayout()) << "no touch screen here";
    Layout("on");
    EXPECT_TRUE(UseTouchLayout());

    Tkivosetup setup;
    TKivoSettings settings;
    settings.LoadHost();
    setup.Prepare(settings, nullptr);
    auto *choice = Find<QComboBox>(&setup, "touchlayout");
    EXPECT_EQ(choice->currentIndex(), 1);
    choice->setCurrentIndex(2);
    setup.SaveTouchLayout();
    EXPECT_EQ(ReadConfig().ReadString(cfg::Options, cfg::TouchLayout, QString()), "off");
    EXPECT_FALSE(UseTouchLayout());
    choice->setCurrentIndex(0);
    setup.SaveTouchLayout();
    EXPECT_FALSE(ReadConfig().ValueExists(cfg::Options, cfg::TouchLayout));

    // A touch screen turns it on by itself, unless the setting says off.
    QPointingDevice *finger = QTest::createTouchDevice();
    EXPECT_TRUE(TouchScreenPresent());
    EXPECT_TRUE(UseTouchLayout());
    Layout("off");
    EXPECT_FALSE(UseTouchLayout());
    delete finger;
}
