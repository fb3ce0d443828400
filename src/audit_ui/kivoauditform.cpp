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
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <climits>
#include <cstdio>

namespace kivo {

namespace {

constexpr int DesignWidth = 1024;
constexpr int DesignHeight = 768;
constexpr int HeaderY = 64;
constexpr int HintY = 87;
constexpr int GroupY[4] = {119, 255, 391, 528};
constexpr int RowPitch = 32;
constexpr int GroupRules[4] = {245, 381, 517, 654};
constexpr int BoxSize = 20;
constexpr int AutosaveWait = 300000;
constexpr int AutosavePause = 3000;
constexpr int CommentLimit = 255;

// x of each moment's check box per moment method; -10 hides the column.
constexpr int defaultPositionArray[3][5] = {
    {264, 336, 408, 481, -10}, // four moments
    {264, 318, 372, 426, 481}, // five moments
    {300, -10, -10, 416, -10}, // two moments
};

const char *const MomentPrefix[5] = {"befpat", "befasp", "aftbfl", "aftpat", "afttps"};
const char *const MomentCaption[5] = {"BEFPAT", "BEFASP", "AFTBFL", "AFTPAT", "AFTTPS"};
const char *const MomentHint[5] = {"Before Patient Contact", "Before Patient Aseptic Procedure",
                                   "After Patient Body Fluid Contact", "After Patient Contact",
                                   "After Touching Patient Surrounding"};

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

int RowY(int r) { return GroupY[(r - 1) / 4] + ((r - 1) % 4) * RowPitch; }
bool FirstRow(int r) { return (r - 1) % 4 == 0; }

void SetTag(QObject *o, int tag) { o->setProperty("Tag", tag); }
int Tag(const QObject *o) { return o ? o->property("Tag").toInt() : 0; }

QLabel *MakeLabel(QWidget *parent, const QString &text, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    return l;
}

void MakeRule(QWidget *parent, int y)
{
    auto *f = new QFrame(parent);
    f->setGeometry(4, y, DesignWidth - 8, 1);
    FillBackground(f, RuleColour);
}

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

Tkivoauditformwindow::Tkivoauditformwindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("kivoauditformwindow"));
    setWindowTitle(QStringLiteral("Audit"));
    // No close box: Stop and Cancel are the ways out.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);

    FPanel = new QWidget(this);
    FPanel->setObjectName(QStringLiteral("auditpanel"));
    BuildGrid();

    updaterunningtimers = new QTimer(this);
    updaterunningtimers->setObjectName(QStringLiteral("updaterunningtimers"));
    updaterunningtimers->setInterval(1000);
    connect(updaterunningtimers, &QTimer::timeout, this, &Tkivoauditformwindow::OnUpdateRunningTimers);
    updaterunningtimers->start();

    backuptimer = new QTimer(this);
    backuptimer->setObjectName(QStringLiteral("backuptimer"));
    backuptimer->setInterval(0);
    connect(backuptimer, &QTimer::timeout, this, &Tkivoauditformwindow::backuptimerTimer);

    auto *autofill = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Z), this);
    autofill->setObjectName(QStringLiteral("AutoFillAudit"));
    connect(autofill, &QShortcut::activated, this, &Tkivoauditformwindow::AutoFillAuditExecute);
}

Tkivoauditformwindow::~Tkivoauditformwindow() = default;

void Tkivoauditformwindow::BuildGrid()
{
    QWidget *p = FPanel;

    // Bands first, so that the row controls lie on top of them.
    for (int g = 0; g < 4; ++g)
        for (int i : {0, 2}) {
            auto *band = new QFrame(p);
            band->setGeometry(232, GroupY[g] + i * RowPitch - 4, 790, BoxSize + 8);
            FillBackground(band, BandColour);
        }
    MakeRule(p, 83);
    for (int y : GroupRules)
        MakeRule(p, y);

    FACILITYANDPCANAME = new QLabel(QStringLiteral("Audit (FACILITY | PCA NAME)"), p);
    FACILITYANDPCANAME->setObjectName(QStringLiteral("FACILITYANDPCANAME"));
    FACILITYANDPCANAME->setAlignment(Qt::AlignCenter);
    QFont bold = FACILITYANDPCANAME->font();
    bold.setBold(true);
    bold.setPointSize(14);
    FACILITYANDPCANAME->setFont(bold);
    FACILITYANDPCANAME->setGeometry(180, 12, DesignWidth - 360, 30);

    Button1 = new QPushButton(QStringLiteral("Stop"), p);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 10, 75, 30);
    connect(Button1, &QPushButton::clicked, this, &Tkivoauditformwindow::Button1Click);
    Button2 = new QPushButton(QStringLiteral("Cancel"), p);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(90, 10, 75, 30);
    connect(Button2, &QPushButton::clicked, this, &Tkivoauditformwindow::Button2Click);
    // No default button: Enter on a box or list must never start the way out.
    for (QPushButton *b : {Button1, Button2})
        b->setAutoDefault(false);

    // Column headers with their hover hints.
    auto header = [&](const QString &caption, const QString &hint, int x, Qt::Alignment align) {
        QLabel *l = MakeLabel(p, caption, x, HeaderY);
        l->setObjectName(QStringLiteral("header") + caption);
        l->setProperty("Hint", hint);
        l->setProperty("HintAlign", int(align));
        l->installEventFilter(this);
        FHeaders << l;
        return l;
    };
    header(QStringLiteral("HCP"), QStringLiteral("Health Care Professional"), 8, Qt::AlignLeft);
    for (int k = 0; k < 5; ++k) {
        QLabel *m = header(QString::fromLatin1(MomentCaption[k]), QString::fromLatin1(MomentHint[k]), 0, Qt::AlignLeft);
        m->setObjectName(QStringLiteral("moment%1").arg(k + 1));
        m->setAlignment(Qt::AlignCenter);
        SetTag(m, k + 1);
        FMomentHeaders[k] = m;
    }
    header(QStringLiteral("MI"), QStringLiteral("Missed"), 542, Qt::AlignLeft);
    header(QStringLiteral("RU"), QStringLiteral("Rub"), 582, Qt::AlignLeft);
    header(QStringLiteral("WA"), QStringLiteral("Wash"), 622, Qt::AlignLeft);
    header(QStringLiteral("GL"), QStringLiteral("Gloves"), 694, Qt::AlignLeft);
    header(QStringLiteral("NA"), QStringLiteral("Nails"), 734, Qt::AlignLeft);
    header(QStringLiteral("BR"), QStringLiteral("Bracelets"), 774, Qt::AlignLeft);
    header(QStringLiteral("RI"), QStringLiteral("Rings"), 816, Qt::AlignLeft);
    FTimerHeader = header(QStringLiteral("Timer"), QStringLiteral("Hand Hygiene Duration"), 854, Qt::AlignLeft);
    FNotesHeader = header(QStringLiteral("Notes"), QStringLiteral("Notes"), 920, Qt::AlignLeft);
    header(QStringLiteral("State"), QStringLiteral("State"), 974, Qt::AlignRight);

    headerhint = new QLabel(p);
    headerhint->setObjectName(QStringLiteral("headerhint"));
    headerhint->setStyleSheet(QStringLiteral("background: #ffffe1; border: 1px solid #808080; padding: 1px 3px;"));
    headerhint->hide();

    for (int r = 1; r <= 16; ++r)
        BuildRow(r, RowY(r));

    for (int k = 1; k <= MAXPAGES; ++k) {
        auto *b = new QLabel(QString::number(k), p);
        b->setObjectName(QStringLiteral("page%1").arg(k));
        SetTag(b, k);
        b->setGeometry(14 + (k - 1) * 26, 733, 22, 22);
        b->setAlignment(Qt::AlignCenter);
        b->setCursor(Qt::PointingHandCursor);
        b->installEventFilter(this);
        FPages[k] = b;
        SetPageButtonLook(k);
    }

    commentlabel = MakeLabel(p, QStringLiteral("Comment (0/255)"), 7, 655);
    commentlabel->setObjectName(QStringLiteral("commentlabel"));
    commentlabel->setStyleSheet(QStringLiteral("color: grey;"));
    comment = new QPlainTextEdit(p);
    comment->setObjectName(QStringLiteral("comment"));
    comment->setGeometry(7, 674, DesignWidth - 14, 53);
    connect(comment, &QPlainTextEdit::textChanged, this, &Tkivoauditformwindow::commentChange);

    auditruntime = new QLabel(QStringLiteral("Observations : 0 | Duration : 0 min"), p);
    auditruntime->setObjectName(QStringLiteral("auditruntime"));
    auditruntime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auditruntime->setGeometry(520, 737, 496, 22);
}

void Tkivoauditformwindow::BuildRow(int r, int y)
{
    QWidget *p = FPanel;
    TRow &row = FRows[r];
    auto box = [&](const char *prefix, int x) {
        auto *b = new QCheckBox(p);
        b->setObjectName(QString::fromLatin1(prefix) + QString::number(r));
        SetTag(b, r);
        b->setGeometry(x, y, BoxSize, BoxSize);
        return b;
    };
    for (int k = 0; k < 5; ++k) {
        row.moment[k] = box(MomentPrefix[k], defaultPositionArray[0][k] < 0 ? 0 : defaultPositionArray[0][k]);
        connect(row.moment[k], &QCheckBox::clicked, this, [this, k](bool checked) { OnMomentClick(k + 1, checked); });
    }
    row.missed = box("missed", 545);
    connect(row.missed, &QCheckBox::clicked, this, &Tkivoauditformwindow::OnMissed);
    row.rub = box("rub", 584);
    connect(row.rub, &QCheckBox::clicked, this, [this](bool checked) { OnRubOrWash(wtRub, checked); });
    row.wash = box("wash", 626);
    connect(row.wash, &QCheckBox::clicked, this, [this](bool checked) { OnRubOrWash(wtWash, checked); });
    row.gloves = box("gloves", 694);
    connect(row.gloves, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colGloves, checked); });
    if (FirstRow(r)) {
        row.nails = box("nails", 734);
        connect(row.nails, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colNails, checked); });
        row.bracelets = box("bracelets", 774);
        connect(row.bracelets, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colBracelets, checked); });
        row.rings = box("rings", 814);
        connect(row.rings, &QCheckBox::clicked, this, [this](bool checked) { OnItemBox(colRings, checked); });
    }

    row.timer = new QPushButton(QStringLiteral("15 sec"), p);
    row.timer->setObjectName(QStringLiteral("timer%1").arg(r));
    SetTag(row.timer, r);
    row.timer->setGeometry(854, y - 3, 51, 26);
    row.timer->setStyleSheet(QStringLiteral("QPushButton { background: #d9342b; color: white; border: 1px solid #8c1c16; }"
                                            "QPushButton:disabled { background: #e9b3ae; color: #3a3a3a; }"));
    row.timer->hide();
    row.timer->setAutoDefault(false);
    connect(row.timer, &QPushButton::clicked, this, &Tkivoauditformwindow::OnTimerStop);

    row.note = new QLabel(p);
    row.note->setObjectName(QStringLiteral("note%1").arg(r));
    SetTag(row.note, r);
    row.note->setGeometry(930, y + 2, 16, 16);
    row.note->setCursor(Qt::PointingHandCursor);
    row.note->installEventFilter(this);
    row.hcpstate = new QLabel(p);
    row.hcpstate->setObjectName(QStringLiteral("hcpstate%1").arg(r));
    SetTag(row.hcpstate, r);
    row.hcpstate->setGeometry(980, y + 2, 16, 16);
    SetImage(row.note, imgNotesDisabled);
    SetImage(row.hcpstate, imgIncomplete);

    MakeLabel(p, QString::number((r - 1) % 4 + 1), 238, y + 2);

    if (FirstRow(r)) {
        row.hcptype = new QComboBox(p);
        row.hcptype->setObjectName(QStringLiteral("hcptype%1").arg(r));
        SetTag(row.hcptype, r);
        row.hcptype->setGeometry(7, y - 3, 150, 26);
        connect(row.hcptype, &QComboBox::currentIndexChanged, this, &Tkivoauditformwindow::OnClickHCPType);
        row.hcptype->installEventFilter(this);
        row.hcp = new QComboBox(p);
        row.hcp->setObjectName(QStringLiteral("hcp%1").arg(r));
        SetTag(row.hcp, r);
        row.hcp->setGeometry(160, y - 3, 66, 26);
        connect(row.hcp, &QComboBox::currentIndexChanged, this, &Tkivoauditformwindow::hcpnumberChange);
        row.hcp->installEventFilter(this);
        row.scratchpadCaption = MakeLabel(p, QStringLiteral("Scratchpad"), 7, y + 30);
        row.scratchpadCaption->setStyleSheet(QStringLiteral("color: grey;"));
        row.scratchpad = new QPlainTextEdit(p);
        row.scratchpad->setObjectName(QStringLiteral("scratchpad%1").arg(r));
        SetTag(row.scratchpad, r);
        row.scratchpad->setGeometry(7, y + 48, 215, 66);
        connect(row.scratchpad, &QPlainTextEdit::textChanged, this, &Tkivoauditformwindow::OnScratchPadUpdate);
    }
}

void Tkivoauditformwindow::Init(TAuditObj &auditObj, int lastPage)
{
    AuditObj = &auditObj;
    FLastPage = lastPage;
    AuditObj->SetOnBackup([](TAuditObj *, const QString &) {});
}

QString Tkivoauditformwindow::SessionLockFileName(const QString &sessionName)
{
    return SessionFileName(sessionName, QStringLiteral(".kivolock"));
}

void Tkivoauditformwindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void Tkivoauditformwindow::FormShow()
{
    if (!AuditObj)
        return;
    // While the window is open its autosave copy is not an abandoned audit.
    if (!FLock) {
        FLock = std::make_unique<QLockFile>(SessionLockFileName(AuditObj->SessionName()));
        FLock->setStaleLockTime(INT_MAX); // only a dead owner makes the lock stale
        FLock->tryLock(0);
    }
    const TIniFile ini = ReadConfig();
    FShowTimer = ini.ReadBool(cfg::AuditConfiguration, QStringLiteral("ShowTimer"), true);
    FTimerHeader->setVisible(FShowTimer);
    AdjustAuditPanel();
    UpdateComponentGroup(0);
    for (int r = 1; r <= 16; ++r) {
        SetImage(FRows[r].note, imgNotesDisabled);
        SetImage(FRows[r].hcpstate, imgIncomplete);
    }
    // HCP type lists: the prompt entry, then the configured types.
    for (int g : {1, 5, 9, 13}) {
        QComboBox *list = FRows[g].hcptype;
        const QSignalBlocker block(list);
        list->clear();
        for (const THCPTypeEntry &type : AuditObj->HCPTypes())
            list->addItem(type.Text, type.ID);
        list->setCurrentIndex(0);
        list->setMaxVisibleItems(qMax(1, list->count()));
    }
    const int method = AuditObj->MomentMethod();
    FMomentHeaders[0]->setVisible(true);
    FMomentHeaders[3]->setVisible(true);
    FMomentHeaders[1]->setVisible(method == mmFour_Moments_Method || method == mmFive_Moments_Method);
    FMomentHeaders[2]->setVisible(method == mmFour_Moments_Method || method == mmFive_Moments_Method);
    FMomentHeaders[4]->setVisible(method == mmFive_Moments_Method);
    AdjustMomentCheckboxs(method);
    HideUnusedMoments();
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
        FRows[r].note->setVisible(FShowNotes);
        if (FirstRow(r)) {
            FRows[r].scratchpad->setVisible(FShowNotes);
            FRows[r].scratchpadCaption->setVisible(FShowNotes);
        }
    }
    headerhint->hide();
    backuptimerTimer();
}

void Tkivoauditformwindow::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    AdjustAuditPanel();
}

void Tkivoauditformwindow::AdjustAuditPanel()
{
    const int top = height() <= DesignHeight ? 1 : (height() - DesignHeight) / 2;
    const int left = width() <= DesignWidth ? 1 : (width() - DesignWidth) / 2;
    FPanel->setGeometry(left, top, qMax(0, width() - 2 * left), qMax(0, height() - 2 * top));
}

int Tkivoauditformwindow::GetLeftMomentPosition(int moment, int method)
{
    if (moment < 1 || moment > 5 || method < 0 || method > 2)
        return -10;
    return defaultPositionArray[method][moment - 1];
}

void Tkivoauditformwindow::AdjustMomentCheckboxs(int method)
{
    for (int k = 1; k <= 5; ++k) {
        QLabel *h = FMomentHeaders[k - 1];
        h->adjustSize();
        const int x = GetLeftMomentPosition(k, method);
        h->move(x + 10 - h->width() / 2, HeaderY);
        for (int r = 1; r <= 16; ++r)
            FRows[r].moment[k - 1]->move(x, RowY(r));
    }
}

void Tkivoauditformwindow::HideUnusedMoments()
{
    for (int r = 1; r <= 16; ++r)
        for (int k = 0; k < 5; ++k)
            FRows[r].moment[k]->setVisible(FMomentHeaders[k]->isVisibleTo(FPanel));
}

int Tkivoauditformwindow::ConvertItem(int row)
{
    if (row < 1 || row > 16)
        return 0;
    return (row - 1) / 4 * 4 + 1;
}

// ---- pages ------------------------------------------------------------------

void Tkivoauditformwindow::UpdatePage(int page)
{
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

void Tkivoauditformwindow::UpdatePageNavButtons(int page)
{
    const int p = page == 0 ? AuditObj->ActivePage() : page;
    if (p < 1 || p > 10)
        return;
    FPageGrey[p] = AuditObj->DataOnPage(p);
    SetPageButtonLook(p);
}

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
        const QSignalBlocker block(comment);
        if (comment->toPlainText() != AuditObj->Comment())
            comment->setPlainText(AuditObj->Comment());
    }
    commentlabel->setText(QStringLiteral("Comment (%1/255)").arg(comment->toPlainText().size()));
    commentlabel->adjustSize();
    if (row == 0) {
        for (int r = 1; r <= 16; ++r)
            UpdateObservationGroup(r);
    } else {
        UpdateObservationGroup(row);
    }
}

void Tkivoauditformwindow::UpdateObservationGroup(int r)
{
    TRow &row = FRows[r];
    const int h = AuditObj->GetHCP(ConvertItem(r));
    const bool typed = h != 0;
    const bool actions = typed && AuditObj->MomentSelected(r);
    if (row.hcp) {
        const QSignalBlocker block(row.hcp);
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
    switch (AuditObj->GetPassFailState(r, iAll)) {
    case pfPass: SetImage(FRows[r].hcpstate, imgPass); break;
    case pfFail: SetImage(FRows[r].hcpstate, imgFail); break;
    default: SetImage(FRows[r].hcpstate, imgIncomplete); break;
    }
}

void Tkivoauditformwindow::EnableDisableNotes(int r)
{
    const bool moment = AuditObj->MomentSelected(r);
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

void Tkivoauditformwindow::CheckWashAndRubState(int r)
{
    if (!AuditObj->IsMissed(r))
        return;
    SetSilently(FRows[r].missed, true);
    AuditObj->SetWashState(r, wtMissed, true);
    AuditObj->ResetTimer(r);
    HideTimerButton(r);
}

bool Tkivoauditformwindow::GroupHoldsObservations(int firstRow) const
{
    for (int r = firstRow; r < firstRow + 4; ++r) {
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
    label->setPixmap(AuditImage(index));
    label->setProperty("ImageIndex", index);
}

// ---- click rules ---------------------------------------------------------------

int Tkivoauditformwindow::SenderRow(const char *prefix) const
{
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
    AuditObj->SetWashState(r, TWashType(washType), checked);
    if (checked) {
        // Rub and wash exclude each other; clearing the other goes through the model
        // so that the log holds it and the screen shows what is recorded.
        const TAuditRecord &rec = AuditObj->GetRecord(AuditObj->ActivePage(), r);
        if (rub ? rec.Wash : rec.Rub)
            AuditObj->SetWashState(r, rub ? wtWash : wtRub, false);
        SetSilently(rub ? FRows[r].wash : FRows[r].rub, false);
    }
    SetSilently(FRows[r].missed, false);
    CheckWashAndRubState(r);
    if (checked && AuditObj->IsTimerMomentSelected(r) && !AuditObj->IsTimerRunning(r) && FShowTimer)
        StartTimer(r);
    UpdatePassFailState(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::OnItemBox(int column, bool checked)
{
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
    if (index == 0 && GroupHoldsObservations(g) &&
        Prompter().Ask(TPromptKind::Confirmation,
                       QStringLiteral("Clear HCP %1? Everything recorded for this professional on this page will be lost.")
                           .arg((g - 1) / 4 + 1),
                       TPromptButtons::YesNo) != TPromptAnswer::Yes) {
        const QSignalBlocker block(list);
        list->setCurrentIndex(AuditObj->GetHCP(g));
        return;
    }
    AuditObj->SetHCP(g, index);
    if (index == 0)
        ResetGroup(g);
    for (int r = g; r < g + 4; ++r)
        UpdateObservationGroup(r);
    UpdatePageNavButtons(0);
}

void Tkivoauditformwindow::hcpnumberChange(int index)
{
    const int g = SenderRow("hcp");
    auto *list = qobject_cast<const QComboBox *>(sender());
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
    AuditObj->SetScratchpadNote(g, box->toPlainText());
}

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
    b->setText(QStringLiteral("0 s"));
    AuditObj->SetTimeStart(r);
}

void Tkivoauditformwindow::OnTimerStop()
{
    const int r = SenderRow("timer");
    auto *b = qobject_cast<QPushButton *>(sender());
    if (!r || !b)
        return;
    AuditObj->SetTimeEnd(r, 0);
    b->setEnabled(false);
    b->setText(ElapsedTimeShortFormat(AuditObj->GetDuration(r), true));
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
        button->setEnabled(false);
        button->setText(ElapsedTimeShortFormat(AuditObj->GetDuration(r), true));
    }
}

void Tkivoauditformwindow::OnUpdateRunningTimers()
{
    if (!AuditObj)
        return;
    AuditObj->KillAbandonedTimers();
    const double now = Now();
    for (int r = 1; r <= 16; ++r) {
        QPushButton *b = FRows[r].timer;
        if (AuditObj->IsTimerRunning(r))
            b->setText(ElapsedTimeShortFormat(now - AuditObj->GetTimerStartTime(r), true));
        else if (AuditObj->GetTimerStartTime(r) > 0 && AuditObj->GetTimerEndTime(r) > 0)
            b->setEnabled(false);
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
    if (dialog.exec() == QDialog::Accepted)
        AuditObj->SetNote(r, dialog.Message());
    EnableDisableNotes(r);
}

// ---- autosave, Stop, Cancel, autofill ------------------------------------------

void Tkivoauditformwindow::backuptimerTimer()
{
    if (!AuditObj)
        return;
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
        backuptimer->start();
    }
    FACILITYANDPCANAME->setText(QStringLiteral("Audit (") + AuditObj->FacilityName() + QStringLiteral(" | ") +
                                AuditObj->PatientCareName() + QStringLiteral(")"));
}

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
    if (FCanClose)
        return;
    QString error;
    // Nobody is left to answer a message box: the reason goes to standard error, and
    // the previous copy, if any, stays.
    if (AuditObj && !WriteAutosaveCopy(&error))
        std::fprintf(stderr, "kivo: the audit %s could not be autosaved: %s\n",
                     qPrintable(AuditObj->SessionName()), qPrintable(error));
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
    DeleteAudit(*AuditObj, QString::fromLatin1(AUTOSAVEEXT));
    CloseSession(QDialog::Accepted);
}

void Tkivoauditformwindow::Button2Click()
{
    TStopAuditDialog dialog(this);
    dialog.SetQuestion(QStringLiteral("Cancel Audit"),
                       QStringLiteral("Are you sure you want to abort this audit? The observation data collected will be lost."));
    if (dialog.exec() != QDialog::Accepted)
        return;
    DeleteAudit(*AuditObj, QString::fromLatin1(AUTOSAVEEXT));
    CloseSession(QDialog::Rejected);
}

void Tkivoauditformwindow::CloseSession(int result)
{
    updaterunningtimers->stop();
    backuptimer->stop();
    FLock.reset();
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
    for (int page = MAXPAGES; page >= 1; --page) {
        UpdatePage(page);
        UpdatePageNavButtons(page);
    }
}

// ---- window events -------------------------------------------------------------

void Tkivoauditformwindow::closeEvent(QCloseEvent *event)
{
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
            event->ignore();
            return true;
        }
    }
    auto *label = qobject_cast<QLabel *>(watched);
    if (!label)
        return QDialog::eventFilter(watched, event);
    const QString name = label->objectName();
    if (event->type() == QEvent::MouseButtonRelease) {
        if (name.startsWith(QLatin1String("page")))
            UpdatePageIcons(Tag(label));
        else if (name.startsWith(QLatin1String("note")))
            note1Click(Tag(label));
    } else if (FHeaders.contains(label)) {
        if (event->type() == QEvent::Enter) {
            headerhint->setText(label->property("Hint").toString());
            headerhint->setAlignment(Qt::Alignment(label->property("HintAlign").toInt()));
            QFont f = headerhint->font();
            f.setBold(false);
            headerhint->setFont(f);
            headerhint->adjustSize();
            headerhint->move(label->x(), HintY);
            headerhint->show();
            headerhint->raise();
        } else if (event->type() == QEvent::Leave) {
            headerhint->hide();
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace kivo
