/*
 * Runs the modal window in which an auditor records hand hygiene observations, sixteen rows in
 * four groups per page. The constructor builds the controls once; Init then hands over the audit,
 * and showing the window fills the lists, picks the layout and starts the autosave cycle. A click
 * handler finds its row through the sender, writes to AuditObj and then refreshes what depends on
 * the change. AuditObj is the shared state that the controls mirror. Stop, Cancel and a shutdown
 * each end the session through CloseSession, which releases the lock and permits closing.
 */
#include "audit_ui/kivoauditform.h"

#include "audit_ui/predefinednotesdialog.h"
#include "audit_ui/stopauditdialogbox.h"
#include "foundation/elapsedtimeunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/prompts.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "widgets/fillbackground.h"
#include "widgets/kivoimages.h"
#include "widgets/screenfit.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QShortcut>
#include <QStyle>
#include <QShowEvent>
#include <QTimer>
#include <climits>
#include <cstdio>

namespace kivo {

namespace {

constexpr int DesignWidth = 1024;
constexpr int DesignHeight = 768;
// Both waits are in milliseconds. backuptimerTimer tells its two phases apart by the interval
// currently set, so the two values must differ.
constexpr int AutosaveWait = 300000;
constexpr int AutosavePause = 3000;
constexpr int CommentLimit = 255;

// x of each moment's check box per moment method in the desktop layout; -10 hides
// the column.
constexpr int defaultPositionArray[3][5] = {
    {264, 336, 408, 481, -10}, // four moments
    {264, 318, 372, 426, 481}, // five moments
    {300, -10, -10, 416, -10}, // two moments
};

// These start the check boxes' object names, and OnMomentClick passes the same strings to
// SenderRow, so building and lookup stay in step.
const char *const MomentPrefix[5] = {"befpat", "befasp", "aftbfl", "aftpat", "afttps"};
const char *const MomentCaption[5] = {"BEFPAT", "BEFASP", "AFTBFL", "AFTPAT", "AFTTPS"};
const char *const MomentHint[5] = {"Before Patient Contact", "Before Patient Aseptic Procedure",
                                   "After Patient Body Fluid Contact", "After Patient Contact",
                                   "After Touching Patient Surrounding"};
// The headings of the touch layout, readable without a hover.
const char *const MomentWords[5] = {"Before patient", "Before aseptic", "After body fluid", "After patient",
                                    "After surroundings"};

// Images of the grid's image list.
enum : int {
    imgIncomplete = 2,
    imgPass = 3,
    imgFail = 4,
    imgNotesDisabled = 6,
    imgNotesNone = 7,
    imgNotesAssigned = 8,
};

// Columns of the gloves/nails/bracelets/rings handler.
enum : int { colGloves, colNails, colBracelets, colRings };

const QColor BandColour(216, 216, 216); // 14211288 as a Windows colour value
const QColor RuleColour(192, 192, 192);
const QColor PageGrey(128, 128, 128);

// Where everything of the grid goes. The desktop layout beside a wide enough window is
// the 1024 x 768 design; the touch layout gives every control a finger's hit area;
// either stacks a professional's lists above its rows when the window is too narrow
// for them beside the rows.
struct TGridMetrics {
    bool Touch = false;
    bool Stacked = false;
    int Box = 20;        // a check box's side
    int Pitch = 32;      // row to row
    int GroupHead = 0;   // the lists' line above the rows when stacked
    int GroupGap = 8;
    int Top = 8;         // first group's top in the panel
    int Left = 232;      // the rows' band
    int Number = 238;    // row number
    std::array<int, 5> Moment{};
    int Missed = 545, Rub = 584, Wash = 626, Gloves = 694, Nails = 734, Bracelets = 774, Rings = 814;
    int Timer = 854, TimerWidth = 51, TimerHeight = 26;
    int Note = 930, State = 980, Marker = 16, StateSize = 16;
    int ListHeight = 26, TypeWidth = 150, LetterWidth = 66;
    int Width = DesignWidth - 16; // of the panel: a vertical scroll bar fits beside it in a 1024 wide window
    int HeaderHeight = 22;
    int CommentHeight = 53;

    // Top of group g, counted from 0. On the wide desktop a group takes 4 * 32 + 8 = 136 pixels,
    // so group 1 starts at 8 + 136 = 144.
    int GroupTop(int g) const { return Top + g * (GroupHead + 4 * Pitch + GroupGap); }
    // Rows count from 1. Row 6 is the second row of group 1, so on the wide desktop it lies at 144
    // + 0 + 1 * 32 = 176.
    int RowY(int r) const { return GroupTop((r - 1) / 4) + GroupHead + ((r - 1) % 4) * Pitch; }
    // GroupTop(4) is where a fifth group would begin; taking the gap off gives the end of the
    // fourth.
    int GroupsBottom() const { return GroupTop(4) - GroupGap; }
    // Adds the comment label and box below the groups. The wide desktop gives 544 + 8 + 19 + 53 +
    // 8 = 632, the stacked one 736 + 88 = 824.
    int PanelHeight() const { return GroupsBottom() + 8 + 19 + CommentHeight + 8; }
};

// The desktop design, moved left by shift when the lists stand above the rows.
TGridMetrics DesktopMetrics(int method, bool stacked)
{
    TGridMetrics m;
    for (int k = 0; k < 5; ++k)
        m.Moment[size_t(k)] = defaultPositionArray[method][k];
    if (!stacked)
        return m;
    // Takes away most of the space the lists held at the left: Left goes from 232 to 8 and Number
    // from 238 to 14.
    const int shift = 224;
    m.Stacked = true;
    // Room above each group's rows for the type list, the letter list and the scratchpad.
    m.GroupHead = 48;
    for (int *x : {&m.Left, &m.Number, &m.Missed, &m.Rub, &m.Wash, &m.Gloves, &m.Nails, &m.Bracelets, &m.Rings,
                   &m.Timer, &m.Note, &m.State})
        *x -= shift;
    // A hidden column keeps its -10; only real positions move.
    for (int &x : m.Moment)
        if (x >= 0)
            x -= shift;
    // Ends just past the state marker: 980 - 224 + 16 + 12 = 784, against 1008 for the wide
    // design.
    m.Width = m.State + m.StateSize + 12;
    return m;
}

// Columns one finger wide, side by side, only as many moments as the method shows.
TGridMetrics TouchMetrics(int method, bool stacked)
{
    // x runs from left to right and each column takes the next free place, so a column added here
    // pushes the later ones along and widens the panel.
    TGridMetrics m;
    m.Touch = true;
    m.Stacked = stacked;
    m.Box = TouchTarget;
    m.Pitch = TouchTarget + 4;
    m.GroupHead = stacked ? TouchTarget + 8 : 0;
    m.GroupGap = 12;
    m.ListHeight = TouchTarget;
    m.LetterWidth = 70;
    m.TimerWidth = 60;
    m.TimerHeight = TouchTarget;
    m.Marker = TouchTarget;
    m.StateSize = 24;
    m.HeaderHeight = 46;
    m.CommentHeight = 80;
    constexpr int slot = TouchTarget + 2;
    // Beside the rows the lists need the first 240 pixels; stacked, the rows start at the panel's
    // edge.
    int x = stacked ? 6 : 240;
    m.Left = x;
    m.Number = x + 4;
    x += 22;
    // A moment the method does not use takes no width, so the two-moment method gives a panel
    // three slots narrower than the five-moment one.
    for (int k = 0; k < 5; ++k) {
        const bool shown = defaultPositionArray[method][k] >= 0;
        m.Moment[size_t(k)] = shown ? x + 1 : -10;
        x += shown ? slot : 0;
    }
    // The order of this list is the order on screen. It must agree with itemColumns in LayoutGrid,
    // which pairs the columns with their headings.
    for (int *column : {&m.Missed, &m.Rub, &m.Wash, &m.Gloves, &m.Nails, &m.Bracelets, &m.Rings}) {
        *column = x + 1;
        x += slot;
    }
    m.Timer = x + 2;
    x += m.TimerWidth + 4;
    m.Note = x + 1;
    x += slot;
    m.State = x + 3;
    x += m.StateSize + 6;
    m.Width = x + 6;
    return m;
}

// Picks the wide layout if the panel fits into width, else the stacked one. On the desktop 1008
// still gives the wide one and 1000 the stacked one, 784 wide; a still narrower window scrolls
// sideways.
TGridMetrics Metrics(bool touch, int method, int width)
{
    // The method indexes defaultPositionArray, so a value outside 0 to 2 falls back to the first
    // row of the table.
    if (method < 0 || method > 2)
        method = 0;
    const TGridMetrics wide = touch ? TouchMetrics(method, false) : DesktopMetrics(method, false);
    if (width >= wide.Width)
        return wide;
    return touch ? TouchMetrics(method, true) : DesktopMetrics(method, true);
}

// True for rows 1, 5, 9 and 13, the first of each professional's four. Only these rows own the
// lists, the scratchpad and the nails, bracelets and rings boxes.
bool FirstRow(int r) { return (r - 1) % 4 == 0; }

// The row or page number travels with the control as a dynamic property; a control without one
// reads as 0, which no row or page uses.
void SetTag(QObject *o, int tag) { o->setProperty("Tag", tag); }
int Tag(const QObject *o) { return o ? o->property("Tag").toInt() : 0; }

QLabel *MakeLabel(QWidget *parent, const QString &text)
{
    auto *l = new QLabel(text, parent);
    l->adjustSize();
    return l;
}

QFrame *MakeFill(QWidget *parent, const QColor &colour)
{
    auto *f = new QFrame(parent);
    FillBackground(f, colour);
    // Puts the fill beneath its siblings, so it cannot cover a control or take its clicks.
    f->lower();
    return f;
}

// The program's own errors carry a QString message, which is used as it is; what() of other
// exceptions is read in the local 8-bit encoding.
QString ErrorText(const std::exception &e)
{
    if (auto *own = dynamic_cast<const EKivoError *>(&e))
        return own->Message();
    return QString::fromLocal8Bit(e.what());
}

void SetSilently(QCheckBox *box, bool state)
{
    // QCheckBox::clicked runs the click rules; setChecked never emits it.
    if (box)
        box->setChecked(state);
}

} // namespace

// Builds the controls without an audit. Init must follow before the window is shown, as FormShow
// does nothing while AuditObj is null.
Tkivoauditformwindow::Tkivoauditformwindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("kivoauditformwindow"));
    setWindowTitle(QStringLiteral("Audit"));
    // No close box: Stop and Cancel are the ways out.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);

    // Created before BuildGrid, which hands it to the scroll area and makes it the parent of the
    // row controls.
    FPanel = new QWidget(this);
    FPanel->setObjectName(QStringLiteral("auditpanel"));
    BuildGrid();

    updaterunningtimers = new QTimer(this);
    updaterunningtimers->setObjectName(QStringLiteral("updaterunningtimers"));
    updaterunningtimers->setInterval(1000);
    connect(updaterunningtimers, &QTimer::timeout, this, &Tkivoauditformwindow::OnUpdateRunningTimers);
    // Ticks from construction on; until Init has supplied an audit the handler returns at once.
    updaterunningtimers->start();

    backuptimer = new QTimer(this);
    backuptimer->setObjectName(QStringLiteral("backuptimer"));
    // Not started here. An interval other than AutosaveWait makes the first call of
    // backuptimerTimer, from FormShow, begin the waiting phase instead of writing a copy.
    backuptimer->setInterval(0);
    connect(backuptimer, &QTimer::timeout, this, &Tkivoauditformwindow::backuptimerTimer);

    auto *autofill = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Z), this);
    autofill->setObjectName(QStringLiteral("AutoFillAudit"));
    connect(autofill, &QShortcut::activated, this, &Tkivoauditformwindow::AutoFillAuditExecute);
}

Tkivoauditformwindow::~Tkivoauditformwindow() = default;

// Creates each control once and gives it no final place; LayoutGrid positions everything later and
// may do so many times.
void Tkivoauditformwindow::BuildGrid()
{
    // The grid scrolls, both ways, whenever the window is smaller than it; the
    // headings follow its sideways scrolling and stay in view above it.
    FGridScroll = new QScrollArea(this);
    FGridScroll->setObjectName(QStringLiteral("auditgrid"));
    FGridScroll->setFrameShape(QFrame::NoFrame);
    FGridScroll->setWidget(FPanel);
    FHeaderStrip = new QWidget;
    FHeaderStrip->setObjectName(QStringLiteral("headerstrip"));
    FHeaderScroll = new QScrollArea(this);
    FHeaderScroll->setObjectName(QStringLiteral("headerscroll"));
    FHeaderScroll->setFrameShape(QFrame::NoFrame);
    // The bar is hidden but still holds the scroll position, which the connection below sets from
    // the grid's own bar.
    FHeaderScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FHeaderScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FHeaderScroll->setWidget(FHeaderStrip);
    connect(FGridScroll->horizontalScrollBar(), &QScrollBar::valueChanged, FHeaderScroll->horizontalScrollBar(),
            &QScrollBar::setValue);
    QWidget *p = FPanel;
    QWidget *h = FHeaderStrip;

    // Bands first, so that the row controls lie on top of them.
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 2; ++i)
            FBands << MakeFill(p, BandColour);
    // FRules[0] is the line under the headings and lies on the header strip; FRules[1] to
    // FRules[4] close the four groups on the panel.
    FRules << MakeFill(h, RuleColour);
    for (int g = 0; g < 4; ++g)
        FRules << MakeFill(p, RuleColour);

    FACILITYANDPCANAME = new QLabel(QStringLiteral("Audit (FACILITY | PCA NAME)"), this);
    FACILITYANDPCANAME->setObjectName(QStringLiteral("FACILITYANDPCANAME"));
    FACILITYANDPCANAME->setAlignment(Qt::AlignCenter);
    QFont bold = FACILITYANDPCANAME->font();
    bold.setBold(true);
    bold.setPointSize(14);
    FACILITYANDPCANAME->setFont(bold);

    Button1 = new QPushButton(QStringLiteral("Stop"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    connect(Button1, &QPushButton::clicked, this, &Tkivoauditformwindow::Button1Click);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    connect(Button2, &QPushButton::clicked, this, &Tkivoauditformwindow::Button2Click);
    // No default button: Enter on a box or list must never start the way out.
    for (QPushButton *b : {Button1, Button2})
        b->setAutoDefault(false);

    // Column headers with their hints, shown on hover and, for a finger, on a tap.
    auto header = [&](const QString &caption, const QString &hint, Qt::Alignment align) {
        QLabel *l = MakeLabel(h, caption);
        l->setObjectName(QStringLiteral("header") + caption);
        // Caption, Hint and HintAlign stay on the label because the touch layout replaces its
        // text; LayoutGrid and ShowHeaderHint read them back.
        l->setProperty("Caption", caption);
        l->setProperty("Hint", hint);
        l->setProperty("HintAlign", int(align));
        l->installEventFilter(this);
        // LayoutGrid reaches headings by their place in this list: 0 is HCP, 1 to 5 the moments, 6
        // to 12 the item columns, and State is last. A new heading in between shifts those
        // indexes.
        FHeaders << l;
        return l;
    };
    header(QStringLiteral("HCP"), QStringLiteral("Health Care Professional"), Qt::AlignLeft)
        ->setProperty("Words", QStringLiteral("Professional"));
    for (int k = 0; k < 5; ++k) {
        QLabel *m = header(QString::fromLatin1(MomentCaption[k]), QString::fromLatin1(MomentHint[k]), Qt::AlignLeft);
        // Replaces the name the header helper gave, so the label is called moment1 to moment5
        // rather than after its caption.
        m->setObjectName(QStringLiteral("moment%1").arg(k + 1));
        m->setProperty("Words", QString::fromLatin1(MomentWords[k]));
        SetTag(m, k + 1);
        FMomentHeaders[k] = m;
    }
    const std::pair<const char *, const char *> items[] = {{"MI", "Missed"}, {"RU", "Rub"},       {"WA", "Wash"},
                                                           {"GL", "Gloves"}, {"NA", "Nails"},     {"BR", "Bracelets"},
                                                           {"RI", "Rings"}};
    for (const auto &[caption, hint] : items)
        header(QString::fromLatin1(caption), QString::fromLatin1(hint), Qt::AlignLeft)
            ->setProperty("Words", QString::fromLatin1(hint));
    FTimerHeader = header(QStringLiteral("Timer"), QStringLiteral("Hand Hygiene Duration"), Qt::AlignLeft);
    FNotesHeader = header(QStringLiteral("Notes"), QStringLiteral("Notes"), Qt::AlignLeft);
    header(QStringLiteral("State"), QStringLiteral("State"), Qt::AlignRight);

    // A child of the window rather than of the header strip, so it can hang below the strip
    // without being clipped.
    headerhint = new QLabel(this);
    headerhint->setObjectName(QStringLiteral("headerhint"));
    headerhint->setStyleSheet(QStringLiteral("background: #ffffe1; border: 1px solid #808080; padding: 1px 3px;"));
    headerhint->hide();

    for (int r = 1; r <= 16; ++r)
        BuildRow(r);

    for (int k = 1; k <= MAXPAGES; ++k) {
        auto *b = new QLabel(QString::number(k), this);
        b->setObjectName(QStringLiteral("page%1").arg(k));
        SetTag(b, k);
        b->setAlignment(Qt::AlignCenter);
        b->setCursor(Qt::PointingHandCursor);
        // A QLabel has no clicked signal; eventFilter turns the mouse release into a page change.
        b->installEventFilter(this);
        FPages[k] = b;
        // Runs while there is no audit yet, which is why SetPageButtonLook tests AuditObj.
        SetPageButtonLook(k);
    }

    commentlabel = MakeLabel(p, QStringLiteral("Comment (0/255)"));
    commentlabel->setObjectName(QStringLiteral("commentlabel"));
    commentlabel->setStyleSheet(QStringLiteral("color: grey;"));
    comment = new QPlainTextEdit(p);
    comment->setObjectName(QStringLiteral("comment"));
    connect(comment, &QPlainTextEdit::textChanged, this, &Tkivoauditformwindow::commentChange);

    auditruntime = new QLabel(QStringLiteral("Observations : 0 | Duration : 0 min"), this);
    auditruntime->setObjectName(QStringLiteral("auditruntime"));
    auditruntime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// Builds the controls of row r, from 1 to 16. Their names are a prefix plus the row number and
// their Tag is the row, which is what SenderRow relies on.
void Tkivoauditformwindow::BuildRow(int r)
{
    QWidget *p = FPanel;
    TRow &row = FRows[r];
    auto box = [&](const char *prefix) {
        QCheckBox *b = new TTouchCheckBox(p);
        b->setObjectName(QString::fromLatin1(prefix) + QString::number(r));
        SetTag(b, r);
        return b;
    };
    for (int k = 0; k < 5; ++k) {
        row.moment[k] = box(MomentPrefix[k]);
        // Passing this as the context object makes sender() name the check box inside
        // OnMomentClick. k is captured by value because the loop ends long before the click.
        connect(row.moment[k], &QCheckBox::clicked, this, [this, k](bool checked) { OnMomentClick(k + 1, checked); });
    }
    row.missed = box("missed");
    connect(row.missed, &QCheckBox::clicked, this, &Tkivoauditformwindow::OnMissed);
    row.rub = box("rub");
    connect(row.rub, &QCheckBox::clicked, this, [this](bool checked) { OnRubOrWash(wtRub, checked); });
    row.wash = box("wash");
    connect(row.wash, &QCheckBox::clicked, this, [this](bool checked) { OnRubOrWash(wtWash, checked); });
    row.gloves = box("gloves");
    connect(row.gloves, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colGloves, checked); });
    // These are observed once per professional. In the other three rows the pointers stay null,
    // and code that walks over all the boxes has to test for that.
    if (FirstRow(r)) {
        row.nails = box("nails");
        connect(row.nails, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colNails, checked); });
        row.bracelets = box("bracelets");
        connect(row.bracelets, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colBracelets, checked); });
        row.rings = box("rings");
        connect(row.rings, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colRings, checked); });
    }

    row.timer = new QPushButton(QStringLiteral("15 sec"), p);
    row.timer->setObjectName(QStringLiteral("timer%1").arg(r));
    SetTag(row.timer, r);
    row.timer->setStyleSheet(QStringLiteral("QPushButton { background: #d9342b; color: white; border: 1px solid #8c1c16; }"
                                            "QPushButton:disabled { background: #e9b3ae; color: #3a3a3a; }"));
    // Hidden until StartTimer or SetTimerState shows it for a row with a timer.
    row.timer->hide();
    row.timer->setAutoDefault(false);
    connect(row.timer, &QPushButton::clicked, this, &Tkivoauditformwindow::OnTimerStop);

    row.note = new QLabel(p);
    row.note->setObjectName(QStringLiteral("note%1").arg(r));
    SetTag(row.note, r);
    row.note->setAlignment(Qt::AlignCenter);
    row.note->setCursor(Qt::PointingHandCursor);
    // The click arrives through eventFilter, which recognises the label by its "note" name and
    // takes the row from its Tag.
    row.note->installEventFilter(this);
    row.hcpstate = new QLabel(p);
    row.hcpstate->setObjectName(QStringLiteral("hcpstate%1").arg(r));
    row.hcpstate->setAlignment(Qt::AlignCenter);
    SetTag(row.hcpstate, r);
    SetImage(row.note, imgNotesDisabled);
    SetImage(row.hcpstate, imgIncomplete);

    // Numbers restart in each group: row 7 shows (7 - 1) % 4 + 1 = 3.
    FRowNumbers[r] = MakeLabel(p, QString::number((r - 1) % 4 + 1));

    if (FirstRow(r)) {
        row.hcptype = new QComboBox(p);
        row.hcptype->setObjectName(QStringLiteral("hcptype%1").arg(r));
        SetTag(row.hcptype, r);
        // This signal also fires when code changes the index or refills the list, so such places
        // in this class hold a QSignalBlocker.
        connect(row.hcptype, &QComboBox::currentIndexChanged, this, &Tkivoauditformwindow::OnClickHCPType);
        row.hcptype->installEventFilter(this);
        row.hcp = new QComboBox(p);
        row.hcp->setObjectName(QStringLiteral("hcp%1").arg(r));
        SetTag(row.hcp, r);
        connect(row.hcp, &QComboBox::currentIndexChanged, this, &Tkivoauditformwindow::hcpnumberChange);
        row.hcp->installEventFilter(this);
        row.scratchpadCaption = MakeLabel(p, QStringLiteral("Scratchpad"));
        row.scratchpadCaption->setStyleSheet(QStringLiteral("color: grey;"));
        row.scratchpad = new QPlainTextEdit(p);
        row.scratchpad->setObjectName(QStringLiteral("scratchpad%1").arg(r));
        SetTag(row.scratchpad, r);
        connect(row.scratchpad, &QPlainTextEdit::textChanged, this, &Tkivoauditformwindow::OnScratchPadUpdate);
    }
}

// Keeps a pointer, not a copy: the audit must outlive the window. lastPage sets how many page
// buttons are offered.
void Tkivoauditformwindow::Init(TAuditObj &auditObj, int lastPage)
{
    AuditObj = &auditObj;
    FLastPage = lastPage;
    // An empty handler takes the place of the audit's backup callback; this window writes its
    // copies from backuptimerTimer.
    AuditObj->SetOnBackup([](TAuditObj *, const QString &) {});
}

QString Tkivoauditformwindow::SessionLockFileName(const QString &sessionName)
{
    return SessionFileName(sessionName, QStringLiteral(".kivolock"));
}

void Tkivoauditformwindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous event comes from the window system, for instance on restoring a minimised
    // window. Running FormShow then would throw the auditor back to page 1.
    if (!event->spontaneous())
        FormShow();
}

// Prepares the window for the audit. The order matters: the touch flag comes before the first
// layout, heading visibility before HideUnusedMoments, and filled lists before UpdatePage.
void Tkivoauditformwindow::FormShow()
{
    if (!AuditObj)
        return;
    // While the window is open its autosave copy is not an abandoned audit.
    if (!FLock) {
        // Held until CloseSession, or until the window is destroyed.
        FLock = std::make_unique<QLockFile>(SessionLockFileName(AuditObj->SessionName()));
        FLock->setStaleLockTime(INT_MAX); // only a dead owner makes the lock stale
        FLock->tryLock(0);
    }
    const TIniFile ini = ReadConfig();
    // Timers are shown when the setting is absent. When it is off, OnRubOrWash starts none either.
    FShowTimer = ini.ReadBool(cfg::AuditConfiguration, QStringLiteral("ShowTimer"), true);
    FTimerHeader->setVisible(FShowTimer);
    FTouch = UseTouchLayout();
    if (FTouch) {
        // A finger drags the grid; a tap still reaches the box under it.
        QScroller::grabGesture(FGridScroll->viewport(), QScroller::LeftMouseButtonGesture);
        QScrollerProperties touchScrolling = QScroller::scroller(FGridScroll->viewport())->scrollerProperties();
        // With both overshoot factors at zero the grid stops dead at its edge instead of being
        // pulled past it.
        touchScrolling.setScrollMetric(QScrollerProperties::OvershootDragResistanceFactor, 0.0);
        touchScrolling.setScrollMetric(QScrollerProperties::OvershootScrollDistanceFactor, 0.0);
        QScroller::scroller(FGridScroll->viewport())->setScrollerProperties(touchScrolling);
    }
    AdjustAuditPanel();
    UpdateComponentGroup(0);
    for (int r = 1; r <= 16; ++r) {
        SetImage(FRows[r].note, imgNotesDisabled);
        SetImage(FRows[r].hcpstate, imgIncomplete);
    }
    // HCP type lists: the prompt entry, then the configured types.
    for (int g : {1, 5, 9, 13}) {
        QComboBox *list = FRows[g].hcptype;
        // Clearing and filling would otherwise run OnClickHCPType and write to the audit.
        const QSignalBlocker block(list);
        list->clear();
        // An entry's place in the list is the value that OnClickHCPType stores and
        // UpdateObservationGroup selects by, so the list must keep the order of HCPTypes(). Index
        // 0 means no type chosen.
        for (const THCPTypeEntry &type : AuditObj->HCPTypes())
            list->addItem(type.Text, type.ID);
        list->setCurrentIndex(0);
        list->setMaxVisibleItems(qMax(1, list->count()));
    }
    // The first and fourth moments belong to every method, the second and third to the four and
    // five moment methods, the fifth to the last of these alone. This matches the -10 entries of
    // defaultPositionArray.
    const int method = AuditObj->MomentMethod();
    FMomentHeaders[0]->setVisible(true);
    FMomentHeaders[3]->setVisible(true);
    FMomentHeaders[1]->setVisible(method == mmFour_Moments_Method || method == mmFive_Moments_Method);
    FMomentHeaders[2]->setVisible(method == mmFour_Moments_Method || method == mmFive_Moments_Method);
    FMomentHeaders[4]->setVisible(method == mmFive_Moments_Method);
    AdjustMomentCheckboxs(method);
    HideUnusedMoments();
    // The labels exist for all pages; those past FLastPage stay hidden, so they cannot be clicked.
    for (int k = 1; k <= MAXPAGES; ++k)
        FPages[k]->setVisible(k <= FLastPage);
    // Letter lists "A".."Z".
    for (int g : {1, 5, 9, 13}) {
        QComboBox *list = FRows[g].hcp;
        const QSignalBlocker block(list);
        list->clear();
        for (char c = 'A'; c <= 'Z'; ++c)
            list->addItem(QString(QLatin1Char(c)));
        list->setMaxVisibleItems(26);
    }
    UpdatePage(1); // after the lists are filled, so the rows show their type and letter
    FShowNotes = ReadSyncMethod(ini) == smTalvenor; // the method the rest of the program reads
    FNotesHeader->setVisible(FShowNotes);
    for (int r = 1; r <= 16; ++r) {
        // The note column and the scratchpads appear together or not at all, depending on the sync
        // method.
        FRows[r].note->setVisible(FShowNotes);
        if (FirstRow(r)) {
            FRows[r].scratchpad->setVisible(FShowNotes);
            FRows[r].scratchpadCaption->setVisible(FShowNotes);
        }
    }
    // Comes after the loop above, which may have shown scratchpad captions that the stacked layout
    // has to hide again.
    LayoutGrid();
    headerhint->hide();
    // Called directly to set the title and start the first five-minute wait.
    backuptimerTimer();
}

void Tkivoauditformwindow::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    AdjustAuditPanel();
}

void Tkivoauditformwindow::AdjustAuditPanel() { LayoutGrid(); }

// Computes the whole geometry from the window size, so it can be repeated on every resize. It does
// not touch AuditObj and can therefore run before FormShow has prepared the audit.
void Tkivoauditformwindow::LayoutGrid()
{
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, FGridScroll);
    const int topH = FTouch ? 64 : 50;
    const int pageSize = FTouch ? 44 : 22;
    const int pagePitch = pageSize + 4;
    // At least one page counts, even if FLastPage is 0.
    const int visiblePages = qBound(1, FLastPage, MAXPAGES);
    const int pagesWidth = 14 + visiblePages * pagePitch;
    // Room for the counter at its longest, so that it never moves while it counts.
    const int counterWidth =
        auditruntime->fontMetrics().horizontalAdvance(QStringLiteral("Observations : 160 | Duration : 59 m 59 s")) + 24;
    // Must precede bottomHeight, which reads this height.
    auditruntime->setFixedHeight(auditruntime->fontMetrics().height() + 4);
    const int lineH = pageSize + 12;

    // The widest layout that fits beside a vertical scroll bar when one is needed.
    TGridMetrics m = Metrics(FTouch, FMethod, width());
    // The counter stands beside the page buttons if both fit, else on a line of its own below
    // them. Ten desktop buttons take 14 + 10 * 26 = 274 pixels.
    auto bottomHeight = [&](int columnWidth) {
        return pagesWidth + counterWidth <= columnWidth ? lineH : lineH + auditruntime->height() + 4;
    };
    // Height left for the grid. A desktop window of 1024 x 768 with a one-line bottom has 768 - 50
    // - 22 - 34 = 662, enough for the 632 of the panel, so no vertical bar is needed.
    int room = height() - topH - m.HeaderHeight - bottomHeight(qMin(width(), m.Width));
    bool vscroll = m.PanelHeight() > room;
    // The vertical bar itself may take the width the wide layout needs. With a bar of 16, a window
    // 1010 wide leaves 994, less than 1008, so the stacked layout is taken; it is taller, and the
    // need for a bar is worked out again.
    if (vscroll && !m.Stacked && width() - bar < m.Width) {
        m = Metrics(FTouch, FMethod, width() - bar);
        room = height() - topH - m.HeaderHeight - bottomHeight(qMin(width(), m.Width));
        vscroll = m.PanelHeight() > room;
    }
    // The column is the panel plus its bar, cut to the window. If something is cut off, the grid
    // scrolls sideways.
    const int columnWidth = qMin(width(), m.Width + (vscroll ? bar : 0));
    const bool hscroll = m.Width + (vscroll ? bar : 0) > columnWidth;
    const int bottomH = bottomHeight(columnWidth);
    // A very low window would make this negative, and a height below zero is no use to
    // setGeometry.
    room = qMax(0, height() - topH - m.HeaderHeight - bottomH);
    // The grid gets no more height than its content, so the page buttons follow directly beneath
    // it.
    const int gridH = qMin(room, m.PanelHeight() + (hscroll ? bar : 0));
    // Spare space is shared between both sides: a window 1400 wide with a 1008 column starts it at
    // 196. A window that is too small starts at 0.
    const int left = qMax(0, (width() - columnWidth) / 2);
    const int top = qMax(0, (height() - (topH + m.HeaderHeight + gridH + bottomH)) / 2);
    FStacked = m.Stacked;
    // Text boxes no wider than the view: typing never runs off its edge.
    const int viewWidth = columnWidth - (vscroll ? bar : 0);

    // Stop, Cancel and the title above everything.
    const QSize button = FTouch ? QSize(96, TouchTarget) : QSize(75, 30);
    Button1->setGeometry(left + 8, top + (topH - button.height()) / 2, button.width(), button.height());
    Button2->setGeometry(Button1->geometry().right() + 8, Button1->y(), button.width(), button.height());
    const int titleX = Button2->geometry().right() + 8;
    FACILITYANDPCANAME->setGeometry(titleX, Button1->y(), qMax(0, left + columnWidth - titleX - 8), button.height());
    SetTitle();

    // As wide as the grid's view without its vertical bar. Both areas then have the same sideways
    // range, and equal scroll values keep each heading above its column.
    FHeaderScroll->setGeometry(left, top + topH, columnWidth - (vscroll ? bar : 0), m.HeaderHeight);
    FHeaderStrip->setFixedSize(m.Width, m.HeaderHeight);
    FGridScroll->setGeometry(left, top + topH + m.HeaderHeight, columnWidth, gridH);
    FPanel->setFixedSize(m.Width, m.PanelHeight());
    // The bars are forced to what was computed above. Left to decide by itself, the scroll area
    // could show a bar the layout had not allowed for.
    FGridScroll->setVerticalScrollBarPolicy(vscroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    FGridScroll->setHorizontalScrollBarPolicy(hscroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);

    // The page buttons and the observation counter below, always in view.
    const int bottomY = FGridScroll->geometry().bottom() + 1;
    // Buttons of unused pages are placed as well; FormShow has hidden them.
    for (int k = 1; k <= MAXPAGES; ++k)
        FPages[k]->setGeometry(left + 14 + (k - 1) * pagePitch, bottomY + 6, pageSize, pageSize);
    if (pagesWidth + counterWidth <= columnWidth)
        auditruntime->setGeometry(left + pagesWidth, bottomY + 6, columnWidth - pagesWidth - 8, pageSize);
    else
        auditruntime->setGeometry(left + 8, bottomY + lineH, columnWidth - 16, auditruntime->height());

    // Headings.
    QFont headingFont = font();
    if (FTouch)
        headingFont.setPointSizeF(qMax(7.0, headingFont.pointSizeF() - 1));
    FRules[0]->setGeometry(4, m.HeaderHeight - 1, m.Width - 8, 1);
    // Centres a heading on the given x of the panel. A negative centre marks the HCP heading,
    // which starts at 8 instead.
    auto placeHeading = [&](QLabel *l, int centre, Qt::Alignment align) {
        l->setFont(headingFont);
        if (FTouch) {
            const QString words = l->property("Words").toString();
            // Timer, Notes and State have no Words property and keep their caption in the touch
            // layout.
            l->setText(words.isEmpty() ? l->property("Caption").toString() : words);
            l->setWordWrap(true);
            const int w = TouchTarget + 12;
            // The longest word must fit the column: a smaller font rather than a cut word.
            QFont f = headingFont;
            for (const QString &word : l->text().split(QLatin1Char(' ')))
                while (QFontMetrics(f).horizontalAdvance(word) > w - 2 && f.pointSizeF() > 6)
                    f.setPointSizeF(f.pointSizeF() - 0.5);
            // The shrinking above stops at 6 points, so a very long word ends the loop there even
            // if it is still too wide.
            l->setFont(f);
            l->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
            l->setGeometry(align == Qt::AlignLeft && centre < 0 ? 8 : centre - w / 2, 0, w, m.HeaderHeight - 3);
        } else {
            l->setText(l->property("Caption").toString());
            l->setWordWrap(false);
            l->setAlignment(Qt::AlignCenter);
            l->adjustSize();
            // With right alignment, centre is the heading's right edge rather than its middle.
            const int x = centre < 0 ? 8 : align == Qt::AlignRight ? centre - l->width() : centre - l->width() / 2;
            l->move(x, (m.HeaderHeight - l->height()) / 2);
        }
        // The last column's heading ends at the grid's edge, not past it.
        l->move(qBound(0, l->x(), qMax(0, m.Width - l->width())), l->y());
    };
    // In the order in which BuildGrid adds the item headings, since entry i belongs to FHeaders[6
    // + i].
    const int itemColumns[] = {m.Missed, m.Rub, m.Wash, m.Gloves, m.Nails, m.Bracelets, m.Rings};
    placeHeading(FHeaders[0], -1, Qt::AlignLeft);
    if (FTouch) {
        // On a touch screen this heading has the whole width of the lists, so the narrow column
        // and the shrunken font just set are replaced.
        FHeaders[0]->setFont(font());
        FHeaders[0]->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        FHeaders[0]->setGeometry(8, 0, qMax(0, m.Left - 16), m.HeaderHeight - 3);
    }
    // Stacked, each professional's lists stand above its own rows.
    FHeaders[0]->setVisible(!m.Stacked);
    // Headings of unused moments get a position as well, which does no harm because FormShow hides
    // them.
    for (int k = 0; k < 5; ++k)
        placeHeading(FMomentHeaders[size_t(k)], m.Moment[size_t(k)] + m.Box / 2, Qt::AlignCenter);
    for (int i = 0; i < 7; ++i)
        placeHeading(FHeaders[6 + i], itemColumns[i] + m.Box / 2, Qt::AlignCenter);
    placeHeading(FTimerHeader, m.Timer + m.TimerWidth / 2, Qt::AlignCenter);
    placeHeading(FNotesHeader, m.Note + m.Marker / 2, Qt::AlignCenter);
    // Desktop captions end at this x: min(980 + 16 + 10, 1008 - 2) = 1006 in the wide design and
    // 782 in the stacked one.
    placeHeading(FHeaders.last(), FTouch ? m.State + m.StateSize / 2 : qMin(m.State + m.StateSize + 10, m.Width - 2),
                 Qt::AlignRight);

    // The groups: bands, rules, lists and rows.
    const int bandOut = FTouch ? 2 : 4;
    for (int g = 0; g < 4; ++g) {
        // Shades the first and third row of each group; for g = 1 these are rows 5 and 7.
        for (int i = 0; i < 2; ++i)
            FBands[g * 2 + i]->setGeometry(m.Left, m.RowY(g * 4 + 1 + i * 2) - bandOut, m.Width - m.Left - 4,
                                           m.Box + 2 * bandOut);
        // Halfway down the gap between groups. On the wide desktop the first rule lies at 144 - 4
        // - 1 = 139, between row 4, which ends at 124, and the next group at 144.
        FRules[g + 1]->setGeometry(4, m.GroupTop(g + 1) - m.GroupGap / 2 - 1, m.Width - 8, 1);
    }
    const QString boxStyle = FTouch ? QStringLiteral("QCheckBox { padding-left: 9px; } "
                                                     "QCheckBox::indicator { width: 30px; height: 30px; }")
                                    : QString();
    for (int r = 1; r <= 16; ++r) {
        TRow &row = FRows[r];
        const int y = m.RowY(r);
        auto place = [&](QCheckBox *b, int x) {
            // Rows other than a professional's first have no nails, bracelets or rings box.
            if (!b)
                return;
            b->setStyleSheet(boxStyle);
            // An unused moment's -10 becomes 0 here; what hides the box is HideUnusedMoments, not
            // its position.
            b->setGeometry(qMax(0, x), y, m.Box, m.Box);
        };
        for (int k = 0; k < 5; ++k)
            place(row.moment[size_t(k)], m.Moment[size_t(k)]);
        place(row.missed, m.Missed);
        place(row.rub, m.Rub);
        place(row.wash, m.Wash);
        place(row.gloves, m.Gloves);
        place(row.nails, m.Nails);
        place(row.bracelets, m.Bracelets);
        place(row.rings, m.Rings);
        // Centred on the row's boxes. The desktop button is taller than a box, so (20 - 26) / 2 =
        // -3 starts it three pixels higher.
        row.timer->setGeometry(m.Timer, y + (m.Box - m.TimerHeight) / 2, m.TimerWidth, m.TimerHeight);
        row.note->setGeometry(m.Note, y + (m.Box - m.Marker) / 2, m.Marker, m.Marker);
        row.hcpstate->setGeometry(m.State, y + (m.Box - m.StateSize) / 2, m.StateSize, m.StateSize);
        // Sets the same image again, because its size depends on FTouch, which FormShow may have
        // changed since the image was set.
        SetImage(row.note, row.note->property("ImageIndex").toInt());
        SetImage(row.hcpstate, row.hcpstate->property("ImageIndex").toInt());
        FRowNumbers[r]->move(m.Number, y + (m.Box - FRowNumbers[r]->height()) / 2);
        if (!FirstRow(r))
            continue;
        QFont listFont = font();
        if (FTouch)
            listFont.setPointSizeF(listFont.pointSizeF() + 2);
        row.hcptype->setFont(listFont);
        row.hcp->setFont(listFont);
        if (m.Stacked) {
            // The lists go into the GroupHead space above the rows, two pixels below the top of
            // the group.
            const int listY = m.GroupTop((r - 1) / 4) + 2;
            row.hcptype->setGeometry(m.Left, listY, m.TypeWidth, m.ListHeight);
            row.hcp->setGeometry(m.Left + m.TypeWidth + 6, listY, m.LetterWidth, m.ListHeight);
            const int padX = row.hcp->geometry().right() + 8;
            // Takes what is left of the visible width, but at least 40 pixels. The placeholder
            // text stands in for the caption, which has no room here.
            row.scratchpad->setGeometry(padX, listY, qMax(40, qMin(m.Width, viewWidth) - padX - 8), m.GroupHead - 8);
            row.scratchpad->setPlaceholderText(QStringLiteral("Scratchpad"));
            row.scratchpadCaption->hide();
        } else {
            const int listY = y + (m.Box - m.ListHeight) / 2;
            row.hcptype->setGeometry(7, listY, m.TypeWidth, m.ListHeight);
            row.hcp->setGeometry(m.TypeWidth + 10, listY, m.LetterWidth, m.ListHeight);
            row.scratchpadCaption->move(7, listY + m.ListHeight + 4);
            const int padY = row.scratchpadCaption->y() + 18;
            // Reaches from below the caption to the bottom of the group's fourth row. For row 1 on
            // the desktop padY is 5 + 26 + 4 + 18 = 53 and row 4 ends at 124, so the pad is 71
            // high.
            row.scratchpad->setGeometry(7, padY, m.Left - 17, m.RowY(r + 3) + m.Box - padY);
            row.scratchpad->setPlaceholderText(QString());
            row.scratchpadCaption->setVisible(FShowNotes);
        }
    }
    commentlabel->move(7, m.GroupsBottom() + 8);
    comment->setGeometry(7, commentlabel->y() + 19, qMin(m.Width, viewWidth) - 14, m.CommentHeight);
    // The hint was placed for the old geometry and would now hang under the wrong heading.
    if (headerhint->isVisible())
        headerhint->hide();
}

void Tkivoauditformwindow::ShowHeaderHint(QLabel *label)
{
    headerhint->setText(label->property("Hint").toString());
    headerhint->setAlignment(Qt::Alignment(label->property("HintAlign").toInt()));
    QFont f = headerhint->font();
    f.setBold(false);
    headerhint->setFont(f);
    headerhint->adjustSize();
    // Just under the heading row, inside the window even at its right edge.
    const QPoint at = label->mapTo(this, QPoint(0, 0));
    const int x = qBound(0, at.x(), qMax(0, width() - headerhint->width()));
    headerhint->move(x, FHeaderScroll->geometry().bottom() + 1);
    headerhint->show();
    headerhint->raise();
}

// Called from LayoutGrid as well, since the cut depends on the label's current width. FTitle keeps
// the full text, which the tooltip shows.
void Tkivoauditformwindow::SetTitle()
{
    // Cut with an ellipsis rather than off the window's edge.
    FACILITYANDPCANAME->setToolTip(FTitle);
    FACILITYANDPCANAME->setText(FACILITYANDPCANAME->fontMetrics().elidedText(FTitle, Qt::ElideMiddle,
                                                                             FACILITYANDPCANAME->width()));
}

// Takes the moment from 1 and the method from 0: moment 4 of method 2 gives 416. Anything out of
// range gives -10, the value of a hidden column.
int Tkivoauditformwindow::GetLeftMomentPosition(int moment, int method)
{
    if (moment < 1 || moment > 5 || method < 0 || method > 2)
        return -10;
    return defaultPositionArray[method][moment - 1];
}

void Tkivoauditformwindow::AdjustMomentCheckboxs(int method)
{
    // LayoutGrid reads the method from this member, also on later resizes, so it is stored first.
    FMethod = method;
    LayoutGrid();
}

// Copies the headings' visibility to the boxes beneath them. isVisibleTo ignores whether the
// window itself is on screen yet, which plain isVisible would not.
void Tkivoauditformwindow::HideUnusedMoments()
{
    for (int r = 1; r <= 16; ++r)
        for (int k = 0; k < 5; ++k)
            FRows[r].moment[k]->setVisible(FMomentHeaders[k]->isVisibleTo(FHeaderStrip));
}

// Gives the first row of a row's group: row 7 becomes 6 / 4 * 4 + 1 = 5 in integer division. Rows
// outside 1 to 16 give 0.
int Tkivoauditformwindow::ConvertItem(int row)
{
    if (row < 1 || row > 16)
        return 0;
    return (row - 1) / 4 * 4 + 1;
}

// ---- pages ------------------------------------------------------------------

void Tkivoauditformwindow::UpdatePage(int page)
{
    // The row calls on the audit carry no page and refer to the active one, so it is switched
    // before the rows are refreshed.
    AuditObj->SetActivePage(page);
    for (int k = 1; k <= MAXPAGES; ++k)
        SetPageButtonLook(k);
    UpdateComponentGroup(0);
}

void Tkivoauditformwindow::UpdatePageIcons(int page)
{
    if (page >= 1 && page <= 10)
        UpdatePage(page);
}

// Recomputes whether a page holds data and colours its button; 0 stands for the active page.
// Handlers call this after a change to the audit.
void Tkivoauditformwindow::UpdatePageNavButtons(int page)
{
    const int p = page == 0 ? AuditObj->ActivePage() : page;
    if (p < 1 || p > 10)
        return;
    FPageGrey[p] = AuditObj->DataOnPage(p);
    SetPageButtonLook(p);
}

// The frame marks the active page and the grey fill one with data. The fill comes from the
// FPageGrey cache, which is brought up to date in UpdatePageNavButtons.
void Tkivoauditformwindow::SetPageButtonLook(int page)
{
    QLabel *b = FPages[page];
    const bool active = AuditObj && AuditObj->ActivePage() == page;
    b->setFrameShape(active ? QFrame::Box : QFrame::NoFrame);
    FillBackground(b, FPageGrey[page] ? PageGrey : palette().color(QPalette::Window));
}

// ---- row refresh ---------------------------------------------------------------

void Tkivoauditformwindow::UpdateComponentGroup(int row)
{
    {
        // Without the blocker, filling the box would run commentChange and write the text back to
        // the audit.
        const QSignalBlocker block(comment);
        // Left alone when equal, because setPlainText moves the cursor and drops the undo history.
        if (comment->toPlainText() != AuditObj->Comment())
            comment->setPlainText(AuditObj->Comment());
    }
    commentlabel->setText(QStringLiteral("Comment (%1/255)").arg(comment->toPlainText().size()));
    commentlabel->adjustSize();
    // Row 0 stands for the whole page.
    if (row == 0) {
        for (int r = 1; r <= 16; ++r)
            UpdateObservationGroup(r);
    } else {
        UpdateObservationGroup(row);
    }
}

// Brings one row in line with the audit. Signals are blocked or not emitted throughout, so nothing
// is recorded by showing it.
void Tkivoauditformwindow::UpdateObservationGroup(int r)
{
    TRow &row = FRows[r];
    // The type is asked of the group's first row, so rows 5 to 8 are all enabled or disabled by
    // the type of row 5.
    const int h = AuditObj->GetHCP(ConvertItem(r));
    const bool typed = h != 0;
    // Missed, rub and wash need both a chosen type and at least one moment; the moment boxes need
    // the type alone.
    const bool actions = typed && AuditObj->MomentSelected(r);
    if (row.hcp) {
        const QSignalBlocker block(row.hcp);
        // A letter that is not in the list gives index -1, which leaves the box blank.
        row.hcp->setCurrentIndex(row.hcp->findText(QString(QChar(AuditObj->GetHCPLetter(r)))));
    }
    if (row.scratchpad) {
        const QSignalBlocker block(row.scratchpad);
        const QString text = AuditObj->GetScratchpadNote(r);
        if (row.scratchpad->toPlainText() != text)
            row.scratchpad->setPlainText(text);
    }
    SetSilently(row.missed, AuditObj->GetWashState(r, wtMissed));
    SetSilently(row.rub, AuditObj->GetWashState(r, wtRub));
    SetSilently(row.wash, AuditObj->GetWashState(r, wtWash));
    for (QCheckBox *b : {row.missed, row.rub, row.wash})
        b->setEnabled(actions);
    for (int k = 0; k < 5; ++k) {
        SetSilently(row.moment[k], AuditObj->GetMomentState(r, k + 1));
        row.moment[k]->setEnabled(typed);
    }
    if (row.hcptype) {
        const QSignalBlocker block(row.hcptype);
        // The stored type is itself the list index, as FormShow fills the list in the audit's
        // order.
        row.hcptype->setCurrentIndex(AuditObj->GetHCP(r));
    }
    if (row.scratchpad)
        row.scratchpad->setEnabled(typed);
    // Shown, never recorded again: displaying a page changes nothing in the audit.
    SetSilently(row.gloves, AuditObj->GloveSelected(r));
    SetSilently(row.rings, AuditObj->RingSelected(r));
    SetSilently(row.bracelets, AuditObj->BraceletSelected(r));
    SetSilently(row.nails, AuditObj->NailSelected(r));
    for (QCheckBox *b : {row.gloves, row.rings, row.bracelets, row.nails})
        if (b)
            b->setEnabled(typed);
    if (FShowTimer)
        SetTimerState(row.timer, r);
    else
        row.timer->hide();
    EnableDisableNotes(r);
    UpdatePassFailState(r);
}

void Tkivoauditformwindow::UpdatePassFailState(int r)
{
    if (r < 1 || r > 16)
        return;
    // The marker shows the audit's own verdict. Whatever is neither pass nor fail counts as
    // incomplete.
    switch (AuditObj->GetPassFailState(r, iAll)) {
    case pfPass: SetImage(FRows[r].hcpstate, imgPass); break;
    case pfFail: SetImage(FRows[r].hcpstate, imgFail); break;
    default: SetImage(FRows[r].hcpstate, imgIncomplete); break;
    }
}

void Tkivoauditformwindow::EnableDisableNotes(int r)
{
    const bool moment = AuditObj->MomentSelected(r);
    // Without a moment the marker looks disabled even if notes are stored for the row.
    SetImage(FRows[r].note, moment && AuditObj->HasNotes(r) ? imgNotesAssigned : moment ? imgNotesNone : imgNotesDisabled);
}

void Tkivoauditformwindow::EnableMissedWashRubAndGloves(int r)
{
    const bool m = AuditObj->MomentSelected(r);
    const TRow &row = FRows[r];
    for (QCheckBox *b : {row.missed, row.rub, row.wash, row.gloves, row.nails, row.rings, row.bracelets})
        if (b)
            b->setEnabled(m);
}

// Lets the audit decide whether the row now counts as missed. If it does, the tick, the record and
// the timer follow; otherwise nothing is changed.
void Tkivoauditformwindow::CheckWashAndRubState(int r)
{
    if (!AuditObj->IsMissed(r))
        return;
    SetSilently(FRows[r].missed, true);
    AuditObj->SetWashState(r, wtMissed, true);
    AuditObj->ResetTimer(r);
    HideTimerButton(r);
}

// Tells whether clearing the type would lose anything. Each of the group's four records is copied,
// stripped of the fields that do not count and compared with an empty one.
bool Tkivoauditformwindow::GroupHoldsObservations(int firstRow) const
{
    for (int r = firstRow; r < firstRow + 4; ++r) {
        // A copy, because the fields zeroed below must stay as they are in the audit.
        TAuditRecord rec = AuditObj->GetRecord(AuditObj->ActivePage(), r);
        // The type and letter alone are no observation.
        rec.HCP = 0;
        rec.HCPLetter = 0;
        rec.LastModified = 0;
        if (!(rec == TAuditRecord{}))
            return true;
    }
    return false;
}

void Tkivoauditformwindow::ResetGroup(int firstRow)
{
    for (int r = firstRow; r < firstRow + 4; ++r)
        AuditObj->ResetObservation(r);
}

void Tkivoauditformwindow::SetImage(QLabel *label, int index)
{
    // A finger's layout draws the markers large enough to see a note from arm's length.
    const int side = !FTouch ? 0 : label->objectName().startsWith(QLatin1String("note")) ? 32 : 24;
    const QPixmap image = AuditImage(index);
    label->setPixmap(side ? image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation) : image);
    // Remembered so that LayoutGrid can draw the same image again at another size.
    label->setProperty("ImageIndex", index);
}

// ---- click rules ---------------------------------------------------------------

int Tkivoauditformwindow::SenderRow(const char *prefix) const
{
    // sender() is set only while a signal is being delivered, so a handler called directly gets 0
    // here and returns. The prefix check refuses a control of another column.
    const QObject *s = sender();
    if (!s || !s->objectName().startsWith(QLatin1String(prefix)))
        return 0;
    const int r = Tag(s);
    return r >= 1 && r <= 16 ? r : 0;
}

void Tkivoauditformwindow::OnMomentClick(int moment, bool checked)
{
    const int r = SenderRow(MomentPrefix[moment - 1]);
    if (!r || !qobject_cast<const QCheckBox *>(sender()))
        return;
    // Recorded first, because the refreshes below read the audit and not the check box.
    AuditObj->SetMomentState(r, moment, checked);
    UpdatePassFailState(r);
    EnableDisableNotes(r);
    EnableMissedWashRubAndGloves(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::OnMissed()
{
    const int r = SenderRow("missed");
    if (!r || !qobject_cast<const QCheckBox *>(sender()))
        return;
    SetSilently(FRows[r].missed, true); // a click never clears it
    SetSilently(FRows[r].rub, false);
    SetSilently(FRows[r].wash, false);
    AuditObj->SetWashState(r, wtMissed, true);
    // A missed observation has no duration, so a running or ended timer is dropped along with its
    // button.
    ResetTimer(r);
    UpdatePassFailState(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::OnRubOrWash(int washType, bool checked)
{
    const bool rub = washType == wtRub;
    const int r = SenderRow(rub ? "rub" : "wash");
    if (!r || !qobject_cast<const QCheckBox *>(sender()))
        return;
    // The clicked action goes in before the other one is cleared, so the audit holds an action at
    // each step of a change from rub to wash.
    AuditObj->SetWashState(r, TWashType(washType), checked);
    if (checked) {
        // Rub and wash exclude each other; clearing the other goes through the model
        // so that the log holds it and the screen shows what is recorded.
        const TAuditRecord &rec = AuditObj->GetRecord(AuditObj->ActivePage(), r);
        // Clears the other action only where it is recorded, so no change is sent for a box that
        // was not set.
        if (rub ? rec.Wash : rec.Rub)
            AuditObj->SetWashState(r, rub ? wtWash : wtRub, false);
        SetSilently(rub ? FRows[r].wash : FRows[r].rub, false);
    }
    // Unticked first; CheckWashAndRubState ticks it again if the audit finds that no action is
    // left.
    SetSilently(FRows[r].missed, false);
    CheckWashAndRubState(r);
    // A timer that already runs goes on, so changing from rub to wash does not restart the
    // measurement.
    if (checked && AuditObj->IsTimerMomentSelected(r) && !AuditObj->IsTimerRunning(r) && FShowTimer)
        StartTimer(r);
    UpdatePassFailState(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::OnItemBox(int column, bool checked)
{
    // Indexed by the column constants, so the order must match colGloves to colRings.
    static const char *const prefixes[] = {"gloves", "nails", "bracelets", "rings"};
    const int r = SenderRow(prefixes[column]);
    if (!r || !qobject_cast<const QCheckBox *>(sender()))
        return;
    switch (column) {
    case colGloves: AuditObj->SetGloveState(r, checked); break;
    case colNails: AuditObj->SetNailsState(r, checked); break;
    case colBracelets: AuditObj->SetBraceletState(r, checked); break;
    case colRings: AuditObj->SetRingState(r, checked); break;
    }
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::OnClickHCPType(int index)
{
    const int g = SenderRow("hcptype");
    auto *list = qobject_cast<QComboBox *>(sender());
    if (!g || !list || index < 0)
        return;
    // Asks only when a type is being cleared and the group holds observations; an empty group or a
    // change to another type goes through without a question.
    if (index == 0 && GroupHoldsObservations(g) &&
        Prompter().Ask(TPromptKind::Confirmation,
                       QStringLiteral("Clear HCP %1? Everything recorded for this professional on this page will be lost.")
                           .arg((g - 1) / 4 + 1),
                       TPromptButtons::YesNo) != TPromptAnswer::Yes) {
        // Putting the old type back would otherwise call this handler again.
        const QSignalBlocker block(list);
        list->setCurrentIndex(AuditObj->GetHCP(g));
        return;
    }
    AuditObj->SetHCP(g, index);
    if (index == 0)
        ResetGroup(g);
    // All four rows are refreshed, since their boxes are enabled by the type just set.
    for (int r = g; r < g + 4; ++r)
        UpdateObservationGroup(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::hcpnumberChange(int index)
{
    const int g = SenderRow("hcp");
    auto *list = qobject_cast<const QComboBox *>(sender());
    // An empty text is refused here because at(0) below needs at least one character.
    if (!g || !list || index < 0 || list->itemText(index).isEmpty())
        return;
    AuditObj->SetHCPLetter(g, list->itemText(index).at(0).unicode());
}

void Tkivoauditformwindow::OnScratchPadUpdate()
{
    const int g = SenderRow("scratchpad");
    auto *box = qobject_cast<const QPlainTextEdit *>(sender());
    if (!g || !box)
        return;
    // Stored under the group's first row, the only one with a scratchpad.
    AuditObj->SetScratchpadNote(g, box->toPlainText());
}

// Runs for typed changes; UpdateComponentGroup blocks the signal when it fills the box itself.
void Tkivoauditformwindow::commentChange()
{
    const QString text = comment->toPlainText();
    AuditObj->SetComment(text);
    commentlabel->setText(QStringLiteral("Comment (%1/255)").arg(text.size()));
    commentlabel->adjustSize();
    if (text.size() >= CommentLimit)
        ShowMessage(TPromptKind::Warning, QStringLiteral("Comments are limited to 255 characters."));
}

// ---- timers --------------------------------------------------------------------

void Tkivoauditformwindow::StartTimer(int r)
{
    QPushButton *b = FRows[r].timer;
    b->show();
    b->setEnabled(true);
    // Stands until the next one-second tick of OnUpdateRunningTimers replaces it.
    b->setText(QStringLiteral("0 s"));
    AuditObj->SetTimeStart(r);
}

void Tkivoauditformwindow::OnTimerStop()
{
    const int r = SenderRow("timer");
    auto *b = qobject_cast<QPushButton *>(sender());
    if (!r || !b)
        return;
    // The end is stored first, since ShowEndedTimer reads the duration back from the audit.
    AuditObj->SetTimeEnd(r, 0);
    ShowEndedTimer(r);
}

void Tkivoauditformwindow::ResetTimer(int r)
{
    AuditObj->ResetTimer(r);
    HideTimerButton(r);
}

void Tkivoauditformwindow::HideTimerButton(int r)
{
    FRows[r].timer->setEnabled(false);
    FRows[r].timer->hide();
}

// Rebuilds a timer button from the stored times, as after a page change. Both zero means no timer,
// a start alone a running one, and both set an ended one.
void Tkivoauditformwindow::SetTimerState(QPushButton *button, int r)
{
    const double s = AuditObj->GetTimerStartTime(r);
    const double e = AuditObj->GetTimerEndTime(r);
    if (s == 0 && e == 0) {
        button->hide();
        return;
    }
    button->setVisible(s > 0 || e > 0);
    if (s > 0 && e == 0) {
        // Caption now rather than at the next tick, which may end the timer first and
        // would leave the button with no time at all.
        button->setEnabled(true);
        button->setText(ElapsedTimeShortFormat(Now() - s, true));
    } else if (s > 0 && e > 0) {
        ShowEndedTimer(r);
    }
}

void Tkivoauditformwindow::ShowEndedTimer(int r)
{
    QPushButton *button = FRows[r].timer;
    button->setEnabled(false);
    // A timer nobody stopped keeps a stored end the auditor never measured: it must
    // not look like a measured duration.
    if (AuditObj->TimerEnding(AuditObj->ActivePage(), r) == TAuditObj::TTimerEnding::NotByHand) {
        button->setText(QStringLiteral("auto"));
        button->setToolTip(QStringLiteral("Not stopped by hand: no duration was measured"));
    } else {
        button->setText(ElapsedTimeShortFormat(AuditObj->GetDuration(r), true));
        button->setToolTip(QString());
    }
}

void Tkivoauditformwindow::OnUpdateRunningTimers()
{
    if (!AuditObj)
        return;
    // Before the loop, so a timer ended here already shows as ended in this tick.
    AuditObj->KillAbandonedTimers();
    const double now = Now();
    for (int r = 1; r <= 16; ++r) {
        QPushButton *b = FRows[r].timer;
        if (AuditObj->IsTimerRunning(r))
            b->setText(ElapsedTimeShortFormat(now - AuditObj->GetTimerStartTime(r), true));
        else if (AuditObj->GetTimerStartTime(r) > 0 && AuditObj->GetTimerEndTime(r) > 0 && b->isEnabled())
            ShowEndedTimer(r); // ended since the last tick
    }
    auditruntime->setText(QStringLiteral("Observations : %1 | Duration : %2")
                              .arg(AuditObj->CompletedObservations())
                              .arg(ElapsedTimeShortFormat(now - AuditObj->StartTime(), false)));
}

// ---- notes ---------------------------------------------------------------------

void Tkivoauditformwindow::note1Click(int r)
{
    if (r < 1 || r > 16)
        return;
    Tpredefinednotesdialogbox dialog(this);
    dialog.SetMessage(AuditObj->GetNotes(r));
    dialog.LoadPredefinedNotes(ReadConfig().ReadSectionValues(cfg::Notes));
    // Only an accepted dialog writes to the audit; after a cancel the old note stays.
    if (dialog.exec() == QDialog::Accepted)
        AuditObj->SetNote(r, dialog.Message());
    EnableDisableNotes(r);
}

// ---- autosave, Stop, Cancel, autofill ------------------------------------------

void Tkivoauditformwindow::backuptimerTimer()
{
    if (!AuditObj)
        return;
    // Alternates two phases. After a wait of 300 s it writes a copy and sets 3 s; the tick after
    // that merely returns to the long wait. Counted from opening, copies fall at about 300 s, 603
    // s and 906 s.
    if (backuptimer->interval() == AutosaveWait) {
        backuptimer->setInterval(AutosavePause);
        QString error;
        if (WriteAutosaveCopy(&error)) {
            FAutosaveFailing = false;
        } else if (!FAutosaveFailing) {
            // The next cycle tries again; the auditor hears of it once per run of
            // failures, not every five minutes.
            FAutosaveFailing = true;
            ShowMessage(TPromptKind::Warning,
                        QStringLiteral("Autosave is not working: ") + error +
                            QStringLiteral("\r\n\r\nThe audit stays open and Stop still saves it; "
                                           "autosave keeps trying every five minutes."));
        }
    } else {
        backuptimer->setInterval(AutosaveWait);
        // Needed on the first call from FormShow, when the timer is not running yet.
        backuptimer->start();
    }
    FTitle = QStringLiteral("Audit (") + AuditObj->FacilityName() + QStringLiteral(" | ") +
             AuditObj->PatientCareName() + QStringLiteral(")");
    SetTitle();
}

// Returns false instead of throwing, with the reason in error if the caller passed one, so that
// the timer, the failed Stop and the shutdown can each react in their own way.
bool Tkivoauditformwindow::WriteAutosaveCopy(QString *error)
{
    if (!AuditObj)
        return false;
    try {
        SaveAudit(*AuditObj, QString::fromLatin1(AUTOSAVEEXT));
        return true;
    } catch (const std::exception &e) {
        if (error)
            *error = ErrorText(e);
        return false;
    }
}

void Tkivoauditformwindow::LeaveForShutdown()
{
    // The session has already been closed, so there is nothing left to save and done() must not
    // run twice.
    if (FCanClose)
        return;
    QString error;
    // Nobody is left to answer a message box: the reason goes to standard error, and
    // the previous copy, if any, stays.
    if (AuditObj && !WriteAutosaveCopy(&error))
        std::fprintf(stderr, "kivo: the audit %s could not be autosaved: %s\n",
                     qPrintable(AuditObj->SessionName()), qPrintable(error));
    // Closes whether or not the copy was written. Unlike Cancel, this path does not delete the
    // autosave copy.
    CloseSession(QDialog::Rejected);
}

void Tkivoauditformwindow::Button1Click()
{
    TStopAuditDialog dialog(this);
    dialog.SetQuestion(QStringLiteral("Save Audit"),
                       QStringLiteral("Are you sure you want to stop this audit? All observation data collected will "
                                      "be saved to session ") +
                           AuditObj->SessionName() + QStringLiteral("."));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString session = AuditObj->SessionName();
    try {
        // Throws when the file or its registration could not be written.
        SaveAudit(*AuditObj, QString::fromLatin1(KIVOEXT));
    } catch (const std::exception &e) {
        // Nothing recorded may be lost: the window stays open with every row and the
        // autosave copy stays; it goes only once the audit is saved and registered.
        // The copy is brought up to date, so start-up recovery finds every row even
        // if the program ends before the next Stop.
        WriteAutosaveCopy();
        ShowMessage(TPromptKind::Error, QStringLiteral("The audit could not be saved to session ") + session +
                                            QStringLiteral(": ") + ErrorText(e) +
                                            QStringLiteral("\r\n\r\nThe audit stays open and no data has been lost."));
        UpdateComponentGroup(0);
        return;
    }
    // Reached only after SaveAudit returned without throwing, so the copy goes once the session
    // file stands.
    DeleteAudit(*AuditObj, QString::fromLatin1(AUTOSAVEEXT));
    CloseSession(QDialog::Accepted);
}

void Tkivoauditformwindow::Button2Click()
{
    TStopAuditDialog dialog(this);
    dialog.SetQuestion(QStringLiteral("Cancel Audit"),
                       QStringLiteral("Are you sure you want to abort this audit? The observation data collected will be lost."));
    dialog.PreferCancel();
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Removes the autosave copy, so a cancelled audit does not come back as an abandoned one.
    DeleteAudit(*AuditObj, QString::fromLatin1(AUTOSAVEEXT));
    CloseSession(QDialog::Rejected);
}

// The single way out. Both timers stop first, so no autosave can write a copy after it was
// deleted, and resetting FLock releases the session's lock file.
void Tkivoauditformwindow::CloseSession(int result)
{
    updaterunningtimers->stop();
    backuptimer->stop();
    FLock.reset();
    // Set before done(), so that closeEvent accepts a close from here on.
    FCanClose = true;
    done(result);
}

void Tkivoauditformwindow::AutoFillAuditExecute()
{
    if (!AuditObj)
        return;
    if (Prompter().Ask(TPromptKind::Warning,
                       QStringLiteral("Are you sure you want to Auto fill this audit ?  Any actual audit data will be lost!"),
                       TPromptButtons::YesNo) != TPromptAnswer::Yes)
        return;
    AutoFill(*AuditObj);
    // Runs backwards so that page 1 is the active one at the end, while every page's button gets
    // its colour on the way.
    for (int page = MAXPAGES; page >= 1; --page) {
        UpdatePage(page);
        UpdatePageNavButtons(page);
    }
}

// ---- window events -------------------------------------------------------------

void Tkivoauditformwindow::closeEvent(QCloseEvent *event)
{
    // Until CloseSession has run, a close request from the window system is ignored and the audit
    // stays open.
    if (FCanClose)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void Tkivoauditformwindow::keyPressEvent(QKeyEvent *event)
{
    // Escape would close the dialog behind Stop and Cancel's backs, and Enter would
    // press a default button: only a click ends the session.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

bool Tkivoauditformwindow::eventFilter(QObject *watched, QEvent *event)
{
    // A wheel notch over a closed HCP list would change the observed professional
    // unseen: the lists turn only while their popup is open.
    if (event->type() == QEvent::Wheel) {
        auto *list = qobject_cast<QComboBox *>(watched);
        if (list && !list->view()->isVisible()) {
            // Returning true keeps the notch from the list, and the ignored event goes on to the
            // parent, so the grid scrolls instead.
            event->ignore();
            return true;
        }
    }
    auto *label = qobject_cast<QLabel *>(watched);
    if (!label)
        return QDialog::eventFilter(watched, event);
    const QString name = label->objectName();
    // Headings are handled first; the name checks below then concern the page buttons and note
    // markers.
    if (FHeaders.contains(label)) {
        if (event->type() == QEvent::Enter) {
            ShowHeaderHint(label);
        } else if (event->type() == QEvent::Leave) {
            headerhint->hide();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            // No hover on a touch screen: a tap shows the heading's full text, a second hides it.
            if (headerhint->isVisible() && headerhint->text() == label->property("Hint").toString())
                headerhint->hide();
            else
                ShowHeaderHint(label);
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        if (name.startsWith(QLatin1String("page")))
            UpdatePageIcons(Tag(label));
        else if (name.startsWith(QLatin1String("note")))
            note1Click(Tag(label));
    }
    // Labels still get their own handling of the event, as only the wheel case above swallows it.
    return QDialog::eventFilter(watched, event);
}

} // namespace kivo
