/*
 * Runs the main window: it lists the registered audits or, in recover mode, the backup files,
 * shows the details of a clicked entry, and starts new audits, setup and sync. The list is a
 * vector of positions whose controls are reused on each refresh; FRecoverMode picks the source and
 * FEditMode picks tick boxes or icons, so both must be set before a rebuild. Commands end by
 * rebuilding the list and then the information around it. A timer polls for changes in the number
 * of audits, and FSyncRunning holds back commands, polling and closing while a sync runs.
 */
#include "main_ui/kivomainform.h"

#include "deployment.h"
#include "foundation/instancepool.h"
#include "foundation/kivolookupauditorunit.h"
#include "main_ui/kivosetupform.h"
#include "model/kivocompliancesum.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "platform/prompts.h"
#include "reporting/kivoauditsummaryunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"
#include "sync/kivosynccommand.h"
#include "sync/kivosyncpull.h"
#include "sync/kivosyncstatus.h"
#include "sync_ui/kivologindialogbox.h"
#include "sync_ui/kivosyncinprogressdialogbox.h"
#include "widgets/kivoimages.h"
#include "audit_ui/kivoauditsession.h"
#include "widgets/fillbackground.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace kivo {

namespace {

const QColor PanelGrey(221, 221, 221);
const QColor RecoverYellow(255, 255, 196);
const QColor Blue(0, 0, 255);
const QColor Silver(192, 192, 192);
constexpr int LeftColumnWidth = 250;
constexpr int EntryHeight = 70;
constexpr int NameGap = 8; // least room between an entry's session name and its time

const QString BannerText =
    QStringLiteral(" New Sync Configuration Detected.  Resync kivo as soon as possible.");
const QString ExitWarning = QStringLiteral(
    "kivo has detected audits on this system that have not been sync'd! It is recommended "
    "that all audits be sync'd before exiting kivo.\r\n\r\nExit kivo without syncing Audits?");

QPushButton *Button(const QString &name, const QString &caption, QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setFixedSize(75, 30);
    return b;
}

// A grey foot panel of the list with one button at each end, in the given font.
QFrame *FootPanel(const QString &name, QPushButton *first, QPushButton *second, const QFont &font, QWidget *parent)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFixedHeight(36);
    FillBackground(panel, PanelGrey);
    auto *layout = new QHBoxLayout(panel);
    layout->setContentsMargins(3, 3, 3, 3);
    for (QPushButton *b : {first, second})
        b->setFont(font);
    layout->addWidget(first);
    layout->addStretch(1);
    layout->addWidget(second);
    return panel;
}

QLabel *Label(const QString &name, const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}

// Works on a copy of base, so family and other traits carry over and the caller's font stays as it
// was.
QFont PointFont(const QFont &base, int points, bool bold, bool underline = false)
{
    QFont f = base;
    f.setPointSize(points);
    f.setBold(bold);
    f.setUnderline(underline);
    return f;
}

// An object without the property gives 0, which is also a valid position.
int TagOf(const QObject *o) { return o->property("Tag").toInt(); }

// The C locale keeps day and month names in English whatever the system language is.
QString EnglishDate(const QDateTime &dt, const QString &format) { return QLocale::c().toString(dt, format); }

// The separator between the first two fields of a date or time format (quoted text
// skipped), as the system settings give it; fallback when the format has none.
QString FieldSeparator(const QString &format, const QString &fallback)
{
    // Traced: "dd.MM.yy" meets a letter, then returns ".". In "d 'de' MMMM" the spaces and the
    // quoted word are skipped and no separator follows, so the fallback is returned.
    bool quoted = false;
    bool field = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
        } else if (!quoted && c.isLetter()) {
            field = true;
        } else if (!quoted && field && !c.isSpace()) {
            return QString(c);
        }
    }
    return fallback;
}

} // namespace

// ---- creation and layout --------------------------------------------------------

Tkivoform::Tkivoform(QWidget *parent)
    : Tkivoform(TReporterOptions{}, parent)
{
}

// Builds the controls, takes an instance number, loads the settings and starts the timers. The
// list and the texts that depend on the configuration are filled later, by FormShow at the first
// show.
Tkivoform::Tkivoform(const TReporterOptions &reporterOptions, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kivoform"));
    setWindowTitle(QStringLiteral("kivo"));
    // Must come first: SetButtonOptions below already works on the buttons created here.
    BuildForm();

    // FormCreate, in the order the start-up depends on.
    FSyncStateObj = std::make_unique<TSyncStateObj>(reporterOptions);
    FSettings.FSyncMethod = smTalvenor;
    FSettings.FileFormat = mfJustCleanYourHands;
    FEditMode = false;
    FRecoverMode = false;
    // When the pool is exhausted Instance() is -1. That is not handled here: FormShow reports it
    // and closes the window.
    FAuditObj = std::make_unique<TAuditObj>(TInstanceClaim::Take); // its number names new sessions
    FSettings.EmailAddress.clear();
    FSettings.KeepBackFilesCount = cfg::DefaultAuditsToKeep;
    // Throws when the file cannot be read or written. The constructor then ends here, no timer
    // runs, and the destructor body is not called; the members created so far are released by
    // their own owners.
    FSettings.LoadHost();
    FSyncInProgressDialog = new Tsyncinprogressdialog(this);
    // FRecoverMode is still false, so this sets the two buttons without rebuilding a list.
    SetButtonOptions();

    FInstanceTimer = new QTimer(this);
    FInstanceTimer->setInterval(5000);
    connect(FInstanceTimer, &QTimer::timeout, this, &Tkivoform::instancecounttimerTimer);
    FInstanceTimer->start();
    // The second timer watches the registry: another copy of the program may add or remove audits
    // at any moment. The first one only refreshes the instance number shown.
    FUpdateTimer = new QTimer(this);
    FUpdateTimer->setInterval(5000);
    connect(FUpdateTimer, &QTimer::timeout, this, &Tkivoform::auditupdateTimer);
    FUpdateTimer->start();
}

Tkivoform::~Tkivoform()
{
    // Timers stop before anything is released, because their slots use FAuditObj and the list.
    FInstanceTimer->stop();
    FUpdateTimer->stop();
    FSettings.HCPList.clear();
    FSettings.PCAList.clear();
    FAuditObj.reset(); // returns the instance number
    // Deleted by hand although the window is its parent, so that it is gone before the sync state
    // is released. Deleting a child also takes it off the parent's list, so it is not freed twice.
    delete FSyncInProgressDialog;
    FSyncInProgressDialog = nullptr;
    FSyncStateObj.reset(); // stops the reporter, aborting a report in flight
}

// Creates every fixed control and its connections. It reads no settings and loads no audits, so
// the value labels start empty or with a placeholder until FormShow fills them.
void Tkivoform::BuildForm()
{
    resize(783, 522);
    setMinimumSize(MinWidth, MinHeight);
    FillBackground(this, Qt::white);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top bar: list heading over the left column, New and Sync beside it, Setup and Exit at the right.
    auto *top = new QWidget(this);
    top->setObjectName(QStringLiteral("topbar"));
    top->setFixedHeight(48);
    auto *topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 8, 0);
    topLayout->setSpacing(8);
    auditpanellabel = Label(QStringLiteral("auditpanellabel"), QStringLiteral("Audits"), top);
    auditpanellabel->setFixedWidth(LeftColumnWidth);
    auditpanellabel->setAlignment(Qt::AlignCenter);
    QFont heading = auditpanellabel->font();
    heading.setPixelSize(16);
    heading.setBold(true);
    auditpanellabel->setFont(heading);
    BitBtn1 = Button(QStringLiteral("BitBtn1"), QStringLiteral("New"), top);
    Button7 = Button(QStringLiteral("Button7"), QStringLiteral("Sync"), top);
    BitBtn2 = Button(QStringLiteral("BitBtn2"), QStringLiteral("Setup"), top);
    BitBtn3 = Button(QStringLiteral("BitBtn3"), QStringLiteral("Exit"), top);
    topLayout->addWidget(auditpanellabel);
    topLayout->addWidget(BitBtn1);
    topLayout->addWidget(Button7);
    // The stretch takes all spare width, which pushes Setup and Exit to the right edge.
    topLayout->addStretch(1);
    topLayout->addWidget(BitBtn2);
    topLayout->addWidget(BitBtn3);
    root->addWidget(top);
    connect(BitBtn1, &QPushButton::clicked, this, &Tkivoform::Image2Click);
    connect(Button7, &QPushButton::clicked, this, &Tkivoform::syncnowbuttonClick);
    connect(BitBtn2, &QPushButton::clicked, this, &Tkivoform::Image3Click);
    connect(BitBtn3, &QPushButton::clicked, this, &Tkivoform::BitBtn3Click);

    auto *topRule = new QFrame(this);
    topRule->setFrameShape(QFrame::HLine);
    topRule->setFixedHeight(1);
    FillBackground(topRule, Silver);
    root->addWidget(topRule);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    root->addLayout(body, 1);

    // Left column: the list over its foot panels; the panel's caption shows when the list is hidden.
    auditcontrolpanel = new QFrame(this);
    auditcontrolpanel->setObjectName(QStringLiteral("auditcontrolpanel"));
    auditcontrolpanel->setFixedWidth(LeftColumnWidth);
    QFont columnFont = auditcontrolpanel->font();
    columnFont.setPixelSize(16);
    columnFont.setBold(true);
    auditcontrolpanel->setFont(columnFont);
    FillBackground(auditcontrolpanel, Qt::white);
    auto *left = new QGridLayout(auditcontrolpanel);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    FPanelCaption = Label(QStringLiteral("auditcontrolpanelcaption"), QStringLiteral("No Audits on Tablet"), auditcontrolpanel);
    FPanelCaption->setAlignment(Qt::AlignCenter);
    FPanelCaption->setWordWrap(true);
    left->addWidget(FPanelCaption, 0, 0);
    auditscrollbox = new QScrollArea(auditcontrolpanel);
    auditscrollbox->setObjectName(QStringLiteral("auditscrollbox"));
    auditscrollbox->setFrameShape(QFrame::NoFrame);
    auditscrollbox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content's size is set by hand in FillList and PlaceEntries. With a resizable widget the
    // scroll area would override it.
    auditscrollbox->setWidgetResizable(false);
    FListContent = new QWidget;
    FListContent->setObjectName(QStringLiteral("auditscrollboxcontent"));
    auditscrollbox->setWidget(FListContent);
    // The viewport and the content are watched separately: the content receives clicks on entries,
    // the viewport receives resizes and the clicks below the last entry.
    auditscrollbox->viewport()->installEventFilter(this);
    FListContent->installEventFilter(this);
    // Same grid cell as the caption. Hiding the scroll area, as FillList does for an empty list,
    // is what lets the caption be seen.
    left->addWidget(auditscrollbox, 0, 0);
    left->setRowStretch(0, 1);

    // The foot buttons keep the ordinary font, not the column's large bold one.
    QFont buttonFont = QApplication::font();
    buttonFont.setBold(false);
    buttonFont.setPointSize(QApplication::font().pointSize());
    recyclebutton = Button(QStringLiteral("recyclebutton"), QStringLiteral("Recover"), auditcontrolpanel);
    editbutton = Button(QStringLiteral("editbutton"), QStringLiteral("Edit"), auditcontrolpanel);
    syncpanel1 = FootPanel(QStringLiteral("syncpanel1"), recyclebutton, editbutton, buttonFont, auditcontrolpanel);
    left->addWidget(syncpanel1, 1, 0);
    deletebutton = Button(QStringLiteral("deletebutton"), QStringLiteral("Delete"), auditcontrolpanel);
    Button9 = Button(QStringLiteral("Button9"), QStringLiteral("Done"), auditcontrolpanel);
    editpanel = FootPanel(QStringLiteral("editpanel"), deletebutton, Button9, buttonFont, auditcontrolpanel);
    left->addWidget(editpanel, 2, 0);
    // Edit mode swaps the two foot panels: editbuttonClick shows this one and hides syncpanel1,
    // and Button9Click reverses it.
    editpanel->hide();
    connect(recyclebutton, &QPushButton::clicked, this, &Tkivoform::recyclebuttonClick);
    connect(editbutton, &QPushButton::clicked, this, &Tkivoform::editbuttonClick);
    connect(deletebutton, &QPushButton::clicked, this, &Tkivoform::deletebuttonClick);
    connect(Button9, &QPushButton::clicked, this, &Tkivoform::Button9Click);
    body->addWidget(auditcontrolpanel);

    auto *divider = new QFrame(this);
    divider->setFixedWidth(1);
    FillBackground(divider, Silver);
    body->addWidget(divider);

    // Right area: header, information or details, footer.
    auto *right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    body->addLayout(right, 1);

    auto *header = new QWidget(this);
    header->setFixedHeight(88);
    auto *headerLayout = new QGridLayout(header);
    headerLayout->setContentsMargins(16, 8, 16, 4);
    versionlabel = Label(QStringLiteral("versionlabel"), QString(), header);
    versionlabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    FLogo = Label(QStringLiteral("logo"), QString(), header);
    FLogo->setPixmap(LogoPixmap(48));
    FLogo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ReSyncMessageBanner = Label(QStringLiteral("ReSyncMessageBanner"), BannerText, header);
    FillBackground(ReSyncMessageBanner, Qt::yellow);
    QFont bannerFont = ReSyncMessageBanner->font();
    bannerFont.setBold(true);
    ReSyncMessageBanner->setFont(bannerFont);
    // Stays hidden until CheckForSyncConfigurationChanges finds a changed configuration.
    ReSyncMessageBanner->hide();
    headerLayout->addWidget(versionlabel, 0, 0);
    headerLayout->addWidget(FLogo, 0, 1);
    headerLayout->addWidget(ReSyncMessageBanner, 1, 0, 1, 2);
    right->addWidget(header);

    auto *middle = new QGridLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    right->addLayout(middle, 1);

    FInfoPanel = new QFrame(this);
    FInfoPanel->setObjectName(QStringLiteral("informationpanel"));
    auto *info = new QGridLayout(FInfoPanel);
    info->setContentsMargins(24, 8, 24, 8);
    info->setHorizontalSpacing(12);
    TalvenorIPLabel = Label(QStringLiteral("TalvenorIPLabel"), QStringLiteral("Talvenor Appliance"), FInfoPanel);
    talvenorip = Label(QStringLiteral("talvenorip"), QString(), FInfoPanel);
    talvenormac = Label(QStringLiteral("talvenormac"), QString(), FInfoPanel);
    auto *lastSyncCaption = Label(QStringLiteral("lastsynccaption"), QStringLiteral("Last Sync :"), FInfoPanel);
    syncauditlabel = Label(QStringLiteral("syncauditlabel"), QString(), FInfoPanel);
    QFont infoBold = TalvenorIPLabel->font();
    infoBold.setBold(true);
    TalvenorIPLabel->setFont(infoBold);
    lastSyncCaption->setFont(infoBold);
    info->addWidget(TalvenorIPLabel, 0, 0);
    info->addWidget(talvenorip, 0, 1);
    info->addWidget(talvenormac, 1, 1);
    info->addWidget(lastSyncCaption, 2, 0);
    info->addWidget(syncauditlabel, 2, 1);
    auto *complianceCaption = Label(QStringLiteral("compliancecaption"), QStringLiteral("Compliance"), FInfoPanel);
    complianceCaption->setFont(infoBold);
    complianceCaption->setAlignment(Qt::AlignCenter);
    compliance = Label(QStringLiteral("compliance"), QStringLiteral("n/a"), FInfoPanel);
    compliance->setAlignment(Qt::AlignCenter);
    compliance->setFrameShape(QFrame::StyledPanel);
    compliance->setMinimumSize(180, 90);
    QFont big = compliance->font();
    big.setPixelSize(40);
    big.setBold(true);
    compliance->setFont(big);
    info->addWidget(complianceCaption, 3, 0, 1, 2);
    info->addWidget(compliance, 4, 0, 1, 2, Qt::AlignHCenter);
    info->setRowStretch(5, 1);
    info->setColumnStretch(1, 1);
    middle->addWidget(FInfoPanel, 0, 0);

    auditdetails = new QFrame(this);
    auditdetails->setObjectName(QStringLiteral("auditdetails"));
    FillBackground(auditdetails, Qt::white);
    auto *details = new QGridLayout(auditdetails);
    details->setContentsMargins(24, 8, 24, 8);
    details->setHorizontalSpacing(12);
    const QStringList captions = {QStringLiteral("Session Name"), QStringLiteral("Facility"),
                                  QStringLiteral("Patient Care Area"), QStringLiteral("Auditor"),
                                  QStringLiteral("Date")};
    // Holds the addresses of the member pointers, so that the loop can both create a label and
    // store it in its member. The captions, these addresses and the object names are matched by
    // index and must keep the same order and length.
    QLabel **values[] = {&sessionnamedetail, &facilitydetail, &patientcareareadetail, &auditordetail, &auditdatedetail};
    const char *valueNames[] = {"sessionnamedetail", "facilitydetail", "patientcareareadetail", "auditordetail", "auditdatedetail"};
    for (int i = 0; i < captions.size(); ++i) {
        auto *caption = new QLabel(captions[i], auditdetails);
        caption->setFont(infoBold);
        *values[i] = Label(QLatin1String(valueNames[i]), QString(), auditdetails);
        (*values[i])->setTextInteractionFlags(Qt::TextSelectableByMouse);
        details->addWidget(caption, i, 0, Qt::AlignTop);
        details->addWidget(*values[i], i, 1);
    }
    commentlabel = Label(QStringLiteral("commentlabel"), QStringLiteral("Comment"), auditdetails);
    commentlabel->setFont(infoBold);
    commentpanel = new QFrame(auditdetails);
    commentpanel->setObjectName(QStringLiteral("commentpanel"));
    commentpanel->setFrameShape(QFrame::StyledPanel);
    auto *commentLayout = new QVBoxLayout(commentpanel);
    commentdetail = Label(QStringLiteral("commentdetail"), QString(), commentpanel);
    commentdetail->setWordWrap(true);
    commentLayout->addWidget(commentdetail);
    details->addWidget(commentlabel, 5, 0, Qt::AlignTop);
    details->addWidget(commentpanel, 5, 1);
    auto *sessionCompliance = new QLabel(QStringLiteral("Session Compliance"), auditdetails);
    sessionCompliance->setFont(infoBold);
    compliancedetail = Label(QStringLiteral("compliancedetail"), QString(), auditdetails);
    QFont detailBig = compliancedetail->font();
    detailBig.setPixelSize(28);
    detailBig.setBold(true);
    compliancedetail->setFont(detailBig);
    compliancepassdetail = Label(QStringLiteral("compliancepassdetail"), QString(), auditdetails);
    details->addWidget(sessionCompliance, 6, 0, Qt::AlignTop);
    details->addWidget(compliancedetail, 6, 1);
    details->addWidget(compliancepassdetail, 7, 1);
    // The empty row takes the spare height, so the fields stay together at the top.
    details->setRowStretch(8, 1);
    details->setColumnStretch(1, 1);
    // Shares its cell with the information panel. OnUserAuditLabelClick shows and raises it over
    // that panel, and hiding it brings the information back.
    middle->addWidget(auditdetails, 0, 0);
    auditdetails->hide();

    auto *footer = new QWidget(this);
    footer->setFixedHeight(88);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(0);
    instancecount = Label(QStringLiteral("instancecount"), QStringLiteral("Instance : 0"), footer);
    instancecount->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    instancecount->setContentsMargins(0, 0, 12, 6);
    footerLayout->addWidget(instancecount, 1);
    auto *bar = new QFrame(footer);
    bar->setObjectName(QStringLiteral("summarybar"));
    bar->setFixedHeight(36);
    FillBackground(bar, PanelGrey);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 3, 3, 3);
    LastCheckInTime = Label(QStringLiteral("LastCheckInTime"), QString(), bar);
    summary = Button(QStringLiteral("summary"), QStringLiteral("Summary"), bar);
    summary->hide();
    barLayout->addWidget(LastCheckInTime, 1);
    barLayout->addWidget(summary);
    footerLayout->addWidget(bar);
    right->addWidget(footer);
    connect(summary, &QPushButton::clicked, this, &Tkivoform::SummaryClick);
}

// ---- first show, resize, close ----------------------------------------------------

void Tkivoform::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again whenever the window is hidden and shown, but the start-up work and
    // its prompts belong to the first one only.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// Fills the window for the first time, then deals with what start-up may have to tell the user.
// The prompts come last, so that they appear over a finished window.
void Tkivoform::FormShow()
{
    versionlabel->setText(QStringLiteral("Hand Hygiene Auditing and Reporting System"));
    UpdateLastCheckInTime();
    GetLastSyncTime();
    UpdateAuditList();
    UpdateApplianceSettings();
    UpdateRecoverAndAuditControls();
    SetRecoverButtonState();
    // Its text can be selected with the mouse, for which Qt would otherwise show the text cursor.
    sessionnamedetail->setCursor(Qt::ArrowCursor);
    instancecounttimerTimer();
    TAuditRegistry::CleanupOldBackupFiles(FSettings.KeepBackFilesCount);
    if (FAuditObj->Instance() == -1) {
        ShowMessage(TPromptKind::Warning, InstancePoolExhaustedMessage());
        // Queued, so that the window closes after the running show event has been dealt with and
        // not from inside it.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // Reached only with a valid instance number; a window about to close does not offer to resume
    // anything.
    OfferUnfinishedAudits(this);
}

void Tkivoform::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The resize made here raises another resize event, which then passes this test.
    if (width() < MinWidth || height() < MinHeight)
        resize(std::max(width(), MinWidth), std::max(height(), MinHeight));
}

void Tkivoform::closeEvent(QCloseEvent *event)
{
    // Closing in the middle of a sync run would free what the run uses: close after it.
    if (FSyncRunning) {
        // Remembers the wish: syncnowbuttonClick calls close() again once the run has ended.
        FCloseAfterSync = true;
        event->ignore();
        return;
    }
    FSyncInProgressDialog->hide();
    event->accept();
}

// A click on an entry's labels reaches the list content, since labels pass mouse
// events on: the position decides between an entry and the background.
bool Tkivoform::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == auditscrollbox->viewport() && event->type() == QEvent::Resize) {
        // Does not return true, so the scroll area still gets the event and can adjust its scroll
        // bars.
        PlaceEntries();
    } else if (event->type() == QEvent::MouseButtonRelease
               && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // The event's position is relative to the watched widget. EntryAt expects content
        // coordinates, so it is asked only for clicks on the content, not for those on the
        // viewport.
        if (watched == FListContent) {
            const int n = EntryAt(static_cast<QMouseEvent *>(event)->position().toPoint());
            if (n >= 0)
                OnUserAuditLabelClick(n);
            else
                auditscrollboxClick();
            event->accept(); // the viewport below must not take it as a background click too
            return true;
        }
        if (watched == auditscrollbox->viewport()) { // below the last entry
            auditscrollboxClick();
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the list ---------------------------------------------------------------------

namespace {
// Loads one audit file into the given audit object; the list reuses one object for all
// files, so the type list is read once per refresh rather than once per file.
TComplianceObj LoadAuditFile(TAuditObj &audit, const QString &fileName)
{
    // The default result counts as not loaded, so callers need to test only Loaded, whether the
    // file was missing or failed to load.
    if (!QFile::exists(fileName))
        return TComplianceObj();
    return LoadFromStream(audit, fileName);
}

// The file registered under exactly this key (as the list read it), empty when gone.
QString RegisteredFileOfKey(const QString &key)
{
    return key.isEmpty() ? QString() : TAuditRegistry::RegisteredAuditFile(key);
}
} // namespace

void Tkivoform::ClearComponents()
{
    // A copy of the child list, because each delete removes the widget from the live one while the
    // loop runs.
    const QObjectList children = FListContent->children();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if ((*it)->isWidgetType())
            delete *it;
    // The entries point to the widgets just deleted, so they have to go with them.
    FEntries.clear();
    FListContent->resize(auditscrollbox->viewport()->width(), 0);
}

void Tkivoform::UpdateAuditList()
{
    // Files and keys are taken from this one snapshot, because FillList pairs them by index; two
    // separate reads could differ by an audit registered in between.
    const TIniFile ini = ReadConfig();
    const QStringList files = TAuditRegistry::RegisteredAuditFiles(ini);
    const QStringList keys = ini.ReadSection(cfg::AuditHeaders);
    // The list reads every registered file anyway: the composite figure comes from the same pass.
    TComplianceSum sum;
    FillList(ini, keys, files, &sum);
    // Tells auditupdateTimer that the list is up to date, so its next tick does not rebuild it for
    // the same number.
    FLastAuditCount = files.size();
    ShowCompositeCompliance(sum);
    // Details of an audit that is no longer registered would offer its Summary for nothing.
    if (!FDetailsKey.isEmpty() && !keys.contains(FDetailsKey, Qt::CaseInsensitive))
        HideDetails();
}

void Tkivoform::UpdateRecoverList()
{
    QStringList files;
    FindFiles(QStringLiteral("*.bak"), files);
    // Backups have no registry keys, and the empty key list is how AddAuditToList recognises them.
    // No sum is passed, since backups must not count in the composite figure; the next line gets
    // that from the registered audits.
    FillList(ReadConfig(), QStringList(), files, nullptr);
    UpdateCompositeAuditCompliance();
}

// Brings the list to one position per file, reusing the controls that exist. An empty file list
// hides the scroll box and any details; a null sum means that no totals are collected.
void Tkivoform::FillList(const TIniFile &ini, const QStringList &keys, const QStringList &files, TComplianceSum *sum)
{
    const int c = files.size();
    if (c == 0) {
        ClearComponents();
        editbutton->setEnabled(false);
        auditscrollbox->hide();
        HideDetails();
        return;
    }
    editbutton->setEnabled(true);
    auditscrollbox->show();
    // Surplus positions are removed from the end, so the remaining ones keep their numbers, object
    // names and Tag values.
    while (int(FEntries.size()) > c) {
        DeleteEntry(FEntries.back());
        FEntries.pop_back();
    }
    // Positions added here have no controls yet; PrepareEntry creates them when an audit is first
    // put there.
    FEntries.resize(c);
    // Ten pixels of space above the first entry plus 70 for each: three entries give 220.
    FListContent->resize(auditscrollbox->viewport()->width(), EntryHeight * c + 10);
    // Most entry texts are small and plain: they take the list's font rather than each
    // resolving one of its own.
    FListContent->setFont(PointFont(font(), 8, false));
    FEntryFonts = {PointFont(font(), 10, true, true), PointFont(font(), 8, true)};
    FBluePalette = FListContent->palette();
    FBluePalette.setColor(QPalette::WindowText, Blue);
    // Each load overwrites this object, so everything an entry shows must be copied out of it
    // before the next file is read.
    TAuditObj scratch;
    for (int i = c - 1; i >= 0; --i)
        AddAuditToList(ini, scratch, keys.value(i), files[i], i, sum);
    UpdateApplianceSettings();
}

// The controls of one list position, without their texts.
void Tkivoform::CreateEntry(int n)
{
    const QString num = QString::number(n);
    QWidget *box = FListContent;
    TEntry &entry = FEntries[n];

    entry.Session = Label(QStringLiteral("session") + num, QString(), box);
    // The Tag repeats the position n in FEntries. It stays correct because positions are added and
    // removed only at the end.
    entry.Session->setProperty("Tag", n);
    entry.Session->setFont(FEntryFonts.Session);
    entry.Session->setCursor(Qt::PointingHandCursor);

    entry.Time = Label(QStringLiteral("timelabel") + num, QString(), box);
    entry.Time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    entry.Time->setPalette(FBluePalette);

    entry.Pca = Label(QStringLiteral("pca") + num, QString(), box);
    entry.Pca->setPalette(FBluePalette);

    entry.Observer = Label(QStringLiteral("auditorobserver") + num, QString(), box);

    entry.Comp = Label(QStringLiteral("complabel") + num, QString(), box);
    entry.Comp->setFont(FEntryFonts.Compliance);
    entry.Comp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    entry.Spacer = new QFrame(box);
    entry.Spacer->setObjectName(QStringLiteral("spacer") + num);
    FillBackground(entry.Spacer, Silver);
}

// A tick box in edit mode, else the state icon.
void Tkivoform::CreateMarker(int n)
{
    const QString num = QString::number(n);
    TEntry &entry = FEntries[n];
    if (FEditMode) {
        auto *check = new QCheckBox(FListContent);
        check->setObjectName(QStringLiteral("check") + num);
        check->setProperty("Tag", n);
        check->setFixedSize(20, 20);
        // Each tick re-evaluates whether the Delete or Restore button may be pressed.
        connect(check, &QCheckBox::toggled, this, &Tkivoform::OnDeleteCheckBoxChange);
        entry.Marker = check;
    } else {
        auto *state = Label(QStringLiteral("state") + num, QString(), FListContent);
        state->setProperty("Tag", n);
        state->setFixedSize(16, 16);
        entry.Marker = state;
    }
}

void Tkivoform::DeleteEntry(TEntry &entry)
{
    // Some of these may be null, for example at a position that was never filled; deleting a null
    // pointer does nothing.
    for (QWidget *w : {static_cast<QWidget *>(entry.Session), static_cast<QWidget *>(entry.Time),
                       static_cast<QWidget *>(entry.Pca), entry.Marker, static_cast<QWidget *>(entry.Observer),
                       static_cast<QWidget *>(entry.Comp), static_cast<QWidget *>(entry.Spacer)})
        delete w;
    // A null Session is the mark of an empty position, which PlaceEntry, EntryAt and the click
    // handlers test for.
    entry = TEntry();
}

// A refresh fills the controls a position already has: creating and destroying
// hundreds of controls costs more than reading the files.
void Tkivoform::AddAuditToList(const TIniFile &ini, TAuditObj &scratch, const QString &key, const QString &fileName,
                               int n, TComplianceSum *sum)
{
    TEntry &entry = FEntries[n];
    const TComplianceObj loaded = LoadAuditFile(scratch, fileName);
    if (!loaded.Loaded) {
        if (key.isEmpty())
            DeleteEntry(entry); // a backup that does not load: the position stays empty
        else
            ShowUnreadableEntry(key, fileName, n);
        return;
    }
    // Only audits that load reach this point, so an unreadable one has no influence on the
    // composite figure.
    if (sum)
        sum->Add(loaded.Total);
    const TAuditObj &audit = scratch;
    PrepareEntry(n);

    // For a backup the file name stands in for the registry key, so the entry still carries
    // something that identifies it.
    entry.Key = key.isEmpty() ? fileName : key;
    if (entry.Name != audit.SessionName()) {
        entry.Name = audit.SessionName();
        // No real width is negative, so -1 makes PlaceEntry measure and cut the new name even when
        // the list width is unchanged.
        entry.NameRoom = -1;
    }
    entry.Time->setText(FormatTimeDateLabel(audit.StartTime()));
    // The label itself gets a shortened text. The whole one is kept as a property, so that
    // PlaceEntry can shorten it afresh for each new width.
    entry.Pca->setProperty("FullText", audit.FacilityName() + QStringLiteral(" | ") + audit.PatientCareName());
    entry.Pca->setToolTip(QStringLiteral("Facility : ") + audit.FacilityName() + QStringLiteral("\r\n")
                          + QStringLiteral("PCA      : ") + audit.PatientCareName());
    // In edit mode the marker is a tick box; the cast then gives null and no icon is set.
    if (auto *state = qobject_cast<QLabel *>(entry.Marker)) {
        // The backup icon wins over the restored one: a .bak file gets 3 even when its audit is
        // marked as restored, and an ordinary audit gets 1.
        const int icon = fileName.contains(QLatin1String(".bak")) ? 3 : audit.Restored() ? 2 : 1;
        state->setPixmap(EntryIcon(icon, 16));
        state->setProperty("Icon", icon);
    }
    entry.Observer->setText(LookupObserverName(ini, QString::number(audit.Auditor())));
    const ComplianceSubRecord &total = loaded.Total;
    // In the default rounding mode halves go to the even number: a percentage of 62.5 shows as 62,
    // and 63.5 as 64.
    entry.Comp->setText(QStringLiteral("(%1/%2) %3 %").arg(total.Pass).arg(total.Total)
                            .arg(static_cast<long long>(std::nearbyint(total.Percentage))));

    // Placed before they are shown: moving a visible control costs a repaint region each time.
    PlaceEntry(n);
    for (QWidget *w : {static_cast<QWidget *>(entry.Session), static_cast<QWidget *>(entry.Time),
                       static_cast<QWidget *>(entry.Pca), entry.Marker, static_cast<QWidget *>(entry.Observer),
                       static_cast<QWidget *>(entry.Comp), static_cast<QWidget *>(entry.Spacer)})
        w->show();
}

// A registered audit whose file is missing or does not load is still listed, under its
// registry key and without figures, so that Edit and Delete can move it aside: a gap
// could not be ticked, and the audit would block every sync for good.
void Tkivoform::ShowUnreadableEntry(const QString &key, const QString &fileName, int n)
{
    TEntry &entry = FEntries[n];
    PrepareEntry(n);
    entry.Key = key;
    if (entry.Name != key) {
        entry.Name = key;
        entry.NameRoom = -1;
    }
    // A reused position may still show the figures of the audit that stood here before, so the
    // time, observer and compliance texts are emptied.
    entry.Time->clear();
    const bool missing = !QFile::exists(fileName);
    entry.Pca->setProperty("FullText", (missing ? QStringLiteral("(missing) ") : QStringLiteral("(unreadable) ")) + fileName);
    entry.Pca->setToolTip(fileName + (missing ? QStringLiteral(" does not exist") : QStringLiteral(" could not be read")));
    if (auto *state = qobject_cast<QLabel *>(entry.Marker)) {
        // Clears the icon left by an earlier audit at this position; Icon 0 means none.
        state->setPixmap(QPixmap());
        state->setProperty("Icon", 0);
    }
    entry.Observer->clear();
    entry.Comp->clear();
    PlaceEntry(n);
    for (QWidget *w : {static_cast<QWidget *>(entry.Session), static_cast<QWidget *>(entry.Pca), entry.Marker,
                       static_cast<QWidget *>(entry.Spacer)})
        w->show();
}

// The controls of a position, with the marker the mode asks for and an unticked box.
void Tkivoform::PrepareEntry(int n)
{
    TEntry &entry = FEntries[n];
    if (!entry.Session)
        CreateEntry(n);
    // True when the marker is of the wrong kind: a state label gives false against an edit mode of
    // true, and a tick box gives true against false. Either one is replaced.
    if (entry.Marker && (qobject_cast<QCheckBox *>(entry.Marker) != nullptr) != FEditMode) {
        delete entry.Marker;
        entry.Marker = nullptr;
    }
    if (!entry.Marker)
        CreateMarker(n);
    if (auto *check = qobject_cast<QCheckBox *>(entry.Marker)) {
        // Without the blocker each untick would run OnDeleteCheckBoxChange, which searches all the
        // boxes, once for every row.
        const QSignalBlocker quiet(check);
        check->setChecked(false);
    }
}

// Positions follow the list width, so they are set again whenever the list is resized.
void Tkivoform::PlaceEntry(int n)
{
    // Also called for positions left empty by a backup that did not load; these have nothing to
    // place.
    if (n < 0 || n >= int(FEntries.size()) || !FEntries[n].Session)
        return;
    TEntry &e = FEntries[n];
    const int w = FListContent->width();
    QLabel *session = e.Session, *time = e.Time, *pca = e.Pca, *observer = e.Observer, *comp = e.Comp;
    QWidget *marker = e.Marker;
    QFrame *spacer = e.Spacer;

    // The name gives way to the time whatever the fonts: cut in the middle, since the
    // seconds and instance number at its end tell one audit of a minute from another
    // (the hint keeps it whole).
    time->adjustSize();
    // The time keeps 23 pixels to its right and the name starts at 20. With a list 250 wide and a
    // time 50 wide, 250 - 50 - 23 - 8 - 20 leaves 149 for the name.
    const int room = std::max(w - time->width() - 23 - NameGap - 20, 0);
    if (e.NameRoom != room) { // measured once per name and width: refreshes repeat both
        const QFontMetrics metrics = session->fontMetrics();
        session->setText(metrics.horizontalAdvance(e.Name) <= room ? e.Name
                                                                   : metrics.elidedText(e.Name, Qt::ElideMiddle, room));
        session->setToolTip(e.Name);
        e.NameRoom = room;
    }
    session->adjustSize();
    // The label can be wider than its measured text, so it is cut to the room and cannot run under
    // the time.
    if (session->width() > room)
        session->resize(room, session->height());
    // Entry 0 starts at 10, entry 1 at 80 and entry 2 at 150. EntryAt reverses this calculation,
    // so both must use the same offset and height.
    session->move(20, EntryHeight * n + 10);
    const int sessionBottom = session->y() + session->height();
    // Aligned at the bottom edges, because the name and the time use different font sizes.
    time->move(w - time->width() - 23, sessionBottom - time->height());
    // The width has to be set before the next line, since LimitString measures how much text fits
    // by the label's current width.
    pca->setGeometry(20, sessionBottom + 1, std::max(w - 40, 0), pca->sizeHint().height());
    pca->setText(LimitString(pca, pca->property("FullText").toString()));
    const int pcaBottom = pca->y() + pca->height();
    if (marker)
        marker->move(2, pca->y());
    observer->adjustSize();
    observer->move(20, pcaBottom + 1);
    comp->adjustSize();
    comp->move(w - comp->width() - 23, pcaBottom + 1);
    spacer->setGeometry(20, comp->y() + comp->height() + 4, std::max(w - 40, 0), 1);
}

void Tkivoform::PlaceEntries()
{
    if (FEntries.empty())
        return;
    // Only the width follows the viewport; the height was set by FillList from the number of
    // entries.
    FListContent->resize(auditscrollbox->viewport()->width(), FListContent->height());
    for (int n = 0; n < int(FEntries.size()); ++n)
        PlaceEntry(n);
}

QString Tkivoform::FormatTimeDateLabel(double dateTime)
{
    const QDateTime value = QtFromDateTime(dateTime);
    const QDateTime now = QtFromDateTime(Now());
    // Compared by calendar date, not by hours passed: at 00:10 an audit from 23:50 already shows
    // "Yesterday".
    if (value.date() == now.date())
        return EnglishDate(value, QStringLiteral("hh:mm AP"));
    if (value.date() == now.date().addDays(-1))
        return QStringLiteral("Yesterday");
    // Measured to the minute. On a Wednesday at 15:00, an audit of the previous Wednesday at 16:00
    // shows "Wednesday", while one at 14:00 shows its date.
    if (dateTime >= Now() - 7.0)
        return EnglishDate(value, QStringLiteral("dddd"));
    return EnglishDate(value, QStringLiteral("dd/MM/yy"));
}

QString Tkivoform::FormatLastSyncTime(double dateTime)
{
    const QLocale system;
    const QString date = FieldSeparator(system.dateFormat(QLocale::ShortFormat), QStringLiteral("/"));
    const QString time = FieldSeparator(system.timeFormat(QLocale::ShortFormat), QStringLiteral(":"));
    // The separators are put in quotes so that the formatter takes them literally. With "." and
    // ":" the format becomes dd'.'MM'.'yy hh':'mm AP.
    return EnglishDate(QtFromDateTime(dateTime), QStringLiteral("dd'%1'MM'%1'yy hh'%2'mm AP").arg(date, time));
}

QString Tkivoform::LimitString(const QLabel *label, const QString &text)
{
    static const QString sample =
        QStringLiteral("|&/\\ abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // An average character width stands in for measuring the text itself, so the cut is an
    // estimate.
    const double average = label->fontMetrics().horizontalAdvance(sample) / double(sample.size());
    if (average <= 0)
        return text;
    const int fit = static_cast<int>(label->width() / average);
    // With a label 200 pixels wide and an average of 8, fit is 25: a text of 40 characters keeps
    // its first 30 and gets the dots.
    if (text.size() > fit)
        return text.left(fit + 5) + QStringLiteral("...");
    return text;
}

void Tkivoform::UpdateCompositeAuditCompliance()
{
    // Makes its own pass over the audits, for callers that have not just read them;
    // UpdateAuditList passes on the sum it already has.
    ShowCompositeCompliance(TAuditRegistry::GetCompositeAuditCompliance());
}

void Tkivoform::ShowCompositeCompliance(const TComplianceSum &sum)
{
    compliance->setText(sum.Text());
}

// ---- details ----------------------------------------------------------------------

int Tkivoform::EntryAt(const QPoint &at) const
{
    const int n = (at.y() - 10) / EntryHeight;
    // The first test is needed because integer division rounds towards zero: y = 5 gives n = 0,
    // although it lies above the first entry. A click at y = 85 gives 75 / 70 = 1.
    if (at.y() < 10 || n >= int(FEntries.size()) || !FEntries[n].Session)
        return -1;
    const TEntry &e = FEntries[n];
    // The strip between one entry's separator line and the next entry's name belongs to neither
    // and counts as background.
    return at.y() >= e.Session->y() && at.y() <= e.Spacer->geometry().bottom() ? n : -1;
}

// Details follow the registry key the entry was listed under, not its position: a
// rebuild renumbers positions, and Summary must write the page of the audit shown.
void Tkivoform::OnUserAuditLabelClick(int n)
{
    // Hidden until the load has succeeded, so that Summary is not offered while no audit is shown.
    summary->hide();
    if (FRecoverMode || n < 0 || n >= int(FEntries.size()) || !FEntries[n].Session) {
        auditdetails->hide();
        return;
    }
    const QString key = FEntries[n].Key;
    // Looked up at the moment of the click, since the audit may have been synced or deleted after
    // the list was built.
    const QString file = RegisteredFileOfKey(key);
    TAuditObj audit;
    const TComplianceObj loaded = file.isEmpty() ? TComplianceObj() : LoadAuditFile(audit, file);
    if (!loaded.Loaded) {
        HideDetails(); // nothing to show, and another audit's details must not stay
        return;
    }
    // From here on SummaryClick writes the page for this key, and UpdateAuditList hides the
    // details once the key is no longer registered.
    FDetailsKey = key;
    summary->show();
    sessionnamedetail->setText(audit.SessionName());
    facilitydetail->setText(audit.FacilityName());
    patientcareareadetail->setText(audit.PatientCareName());
    auditordetail->setText(LookupObserverName(QString::number(audit.Auditor())));
    auditdatedetail->setText(
        EnglishDate(QtFromDateTime(audit.Date() + audit.Time()), QStringLiteral("ddd MMM dd, yyyy hh:mm:ss AP")));
    commentdetail->setText(audit.Comment());
    commentpanel->setVisible(!audit.Comment().isEmpty());
    commentlabel->setVisible(!audit.Comment().isEmpty());
    const ComplianceSubRecord &total = loaded.Total;
    compliancedetail->setText(QString::number(static_cast<long long>(std::nearbyint(total.Percentage)))
                              + QStringLiteral(" %"));
    compliancepassdetail->setText(QStringLiteral("(%1 of %2)").arg(total.Pass).arg(total.Total));
    auditdetails->show();
    // The panel overlaps the information panel in the same cell and must be on top.
    auditdetails->raise();
}

void Tkivoform::HideDetails()
{
    auditdetails->hide();
    summary->hide();
    // An empty key means that no audit is shown; RegisteredFileOfKey then gives no file.
    FDetailsKey.clear();
}

void Tkivoform::auditscrollboxClick()
{
    HideDetails();
}

void Tkivoform::SummaryClick()
{
    // Loads the audit again from its file, so the page shows its present contents and not those at
    // the time of the click.
    TAuditObj audit;
    const QString file = RegisteredFileOfKey(FDetailsKey);
    if (file.isEmpty() || !LoadAuditFile(audit, file).Loaded) {
        HideDetails(); // the audit shown is gone: no page to write
        return;
    }
    const TSummaryResult page = BuildAuditSummaryPage(&audit);
    if (!page.Ok) {
        ShowMessage(TPromptKind::Warning, page.Error);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(page.FileName));
}

// ---- modes ------------------------------------------------------------------------

void Tkivoform::SetListColour(const QColor &colour)
{
    // The panel shows when the list is hidden, the other three when it is visible, so all four
    // need the same colour.
    FillBackground(auditcontrolpanel, colour);
    FillBackground(auditscrollbox, colour);
    FillBackground(auditscrollbox->viewport(), colour);
    FillBackground(FListContent, colour);
}

// Sets colour, captions and list for the current mode. It does not change FRecoverMode: callers
// set the flag first.
void Tkivoform::UpdateRecoverAndAuditControls()
{
    if (FRecoverMode) {
        SetListColour(RecoverYellow);
        // The button names the mode it leads to, not the current one, and the delete button
        // doubles as Restore. deletebuttonClick tells the two uses apart by FRecoverMode.
        recyclebutton->setText(QStringLiteral("Audits"));
        auditpanellabel->setText(QStringLiteral("Recover Old Audits"));
        deletebutton->setText(QStringLiteral("Restore"));
        FPanelCaption->setText(QStringLiteral("No Audits to Recover"));
        UpdateRecoverList();
        // Details belong to registered audits, and clicks in recover mode show none.
        HideDetails();
    } else {
        SetListColour(Qt::white);
        recyclebutton->setText(QStringLiteral("Recover"));
        auditpanellabel->setText(QStringLiteral("Audits to Sync"));
        deletebutton->setText(QStringLiteral("Delete"));
        FPanelCaption->setText(QStringLiteral("No Audits on Tablet"));
        UpdateAuditList();
    }
}

void Tkivoform::RebuildCurrentList()
{
    if (FRecoverMode)
        UpdateRecoverList();
    else
        UpdateAuditList();
}

void Tkivoform::recyclebuttonClick()
{
    if (FSyncRunning)
        return;
    FRecoverMode = !FRecoverMode;
    UpdateRecoverAndAuditControls();
}

void Tkivoform::editbuttonClick()
{
    if (FSyncRunning)
        return;
    // Set before the rebuild, because PrepareEntry chooses between tick box and icon by this flag.
    FEditMode = true;
    RebuildCurrentList();
    syncpanel1->hide();
    editpanel->show();
    editbutton->hide();
    recyclebutton->hide();
    // All boxes are unticked after the rebuild, so this disables the delete button until one is
    // ticked.
    OnDeleteCheckBoxChange();
}

// Leaves edit mode. Also called by the New command and after deletions, so it must work when edit
// mode is already off.
void Tkivoform::Button9Click()
{
    FEditMode = false;
    RebuildCurrentList();
    syncpanel1->show();
    editpanel->hide();
    editbutton->show();
    recyclebutton->show();
    // Comes after show() and after the flag is cleared: it hides the button again unless the
    // appliance method is set.
    SetRecoverButtonState();
}

void Tkivoform::OnDeleteCheckBoxChange()
{
    bool any = false;
    for (QCheckBox *box : FListContent->findChildren<QCheckBox *>())
        if (box->objectName().contains(QLatin1String("check")) && box->isChecked())
            any = true;
    deletebutton->setEnabled(any);
}

void Tkivoform::deletebuttonClick()
{
    if (FSyncRunning)
        return;
    // Set for refused items as well, so the rebuild then shows what is really registered or on
    // disk. The rebuild waits until after the loop, because it reuses or deletes the boxes and
    // renumbers the positions that the loop relies on.
    bool processed = false;
    QStringList refused;
    for (QCheckBox *box : FListContent->findChildren<QCheckBox *>()) {
        if (!box->isChecked())
            continue;
        const int tag = TagOf(box);
        if (tag < 0 || tag >= int(FEntries.size()) || !FEntries[tag].Session)
            continue;
        // For an unreadable audit this is its registry key, which ShowUnreadableEntry stored as
        // the name.
        const QString name = FEntries[tag].Name;
        if (FRecoverMode) {
            QString error;
            if (TAuditRegistry::RecoverAuditBySessionName(name, &error).isEmpty())
                refused << error;
        } else if (!TAuditRegistry::DeleteAuditBySessionName(name)) {
            refused << name + QStringLiteral(" could not be moved to its backup.");
        }
        processed = true;
    }
    if (processed)
        RebuildCurrentList();
    // A refused recovery or delete changes nothing; the auditor learns why instead of
    // seeing the entry simply stay.
    if (!refused.isEmpty())
        ShowMessage(TPromptKind::Error, refused.join(QStringLiteral("\r\n")));
    // Edit mode ends when both audit counts are zero or no backup is left to recover. Otherwise it
    // stays on for further choices, and the button is set for the now unticked boxes.
    if ((GetAuditCount(false) == 0 && GetAuditCount(true) == 0) || TAuditRegistry::GetRecoverableAuditCount() == 0)
        Button9Click();
    else
        OnDeleteCheckBoxChange();
}

// ---- button states and information --------------------------------------------------

void Tkivoform::SetButtonOptions()
{
    const TIniFile ini = ReadConfig();
    // A missing key counts as not allowed. The button's state must be set before the last call
    // here, which reads it to decide whether recover mode may stay.
    recyclebutton->setEnabled(ini.ReadBool(cfg::AuditConfiguration, QStringLiteral("AllowRestore"), false));
    editbutton->setEnabled(ini.ReadBool(cfg::AuditConfiguration, QStringLiteral("AllowDelete"), false));
    LeaveUnreachableRecoverMode();
}

void Tkivoform::SetRecoverButtonState()
{
    recyclebutton->setVisible(FSettings.FSyncMethod == smTalvenor && !FEditMode);
    LeaveUnreachableRecoverMode();
}

void Tkivoform::LeaveUnreachableRecoverMode()
{
    // Edit mode hides the button too, but Done brings it back: only the method and the
    // configuration's permission take it away for good.
    if (FRecoverMode && (FSettings.FSyncMethod != smTalvenor || !recyclebutton->isEnabled())) {
        // Cleared first, so that the next call draws the ordinary audit list.
        FRecoverMode = false;
        UpdateRecoverAndAuditControls();
    }
}

// Refreshes what surrounds the list after a command. Callers rebuild the list themselves
// beforehand.
void Tkivoform::UpdateLastSyncAndInformation()
{
    GetLastSyncTime();
    UpdateApplianceSettings();
    UpdateCompositeAuditCompliance();
    SetButtonOptions();
    TAuditRegistry::CleanupOldBackupFiles(FSettings.KeepBackFilesCount);
}

double Tkivoform::GetLastSyncTime()
{
    // The namespace is needed: without it the name would mean this method, which would call itself
    // without end.
    const double last = kivo::GetLastSyncTime();
    // 0 stands for no sync so far.
    if (last != 0)
        syncauditlabel->setText(FormatLastSyncTime(last));
    else
        syncauditlabel->setText(QStringLiteral("Never"));
    return last;
}

void Tkivoform::UpdateApplianceSettings()
{
    // The hosted method has a fixed host, so neither the configured name nor the reported address
    // is read.
    if (FSettings.FSyncMethod == smStandalone) {
        talvenorip->setText(QString::fromUtf8(deployment::HostedSyncHost));
        talvenormac->setText(QStringLiteral("n/a"));
        TalvenorIPLabel->setText(QStringLiteral("Talvenor Host"));
    } else {
        const TIniFile ini = ReadConfig();
        // The address every sync and report goes to, then the address the server gives
        // for itself where that says something more.
        const QString reported = ini.ReadString(cfg::Appliance, QStringLiteral("IP"), QString()).trimmed();
        // With the host "unit7", a reported "unit7" adds nothing and the name stands alone; a
        // reported "lab2" gives "unit7 (lab2)".
        talvenorip->setText(reported.isEmpty() || FSettings.HostName.contains(reported)
                                ? FSettings.HostName
                                : FSettings.HostName + QStringLiteral(" (") + reported + QStringLiteral(")"));
        talvenormac->setText(ini.ReadString(cfg::Appliance, QStringLiteral("MAC"), QString()));
        TalvenorIPLabel->setText(QStringLiteral("Talvenor Appliance"));
    }
}

void Tkivoform::UpdateLastCheckInTime()
{
    LastCheckInTime->setText(QString());
}

void Tkivoform::CheckForSyncConfigurationChanges()
{
    ReSyncMessageBanner->setVisible(ConfigurationChanged());
}

// ---- timers -------------------------------------------------------------------------

void Tkivoform::instancecounttimerTimer()
{
    // Numbers start at 0 but are shown from 1: instance 0 reads "Instance : 1", and -1, no number
    // held, reads 0.
    instancecount->setText(QStringLiteral("Instance : ") + QString::number(FAuditObj->Instance() + 1));
}

void Tkivoform::auditupdateTimer()
{
    if (FSyncRunning)
        return; // the run rebuilds the list when it ends
    const int pending = GetAuditCount(false);
    if (pending != FLastAuditCount) {
        RebuildCurrentList();
        // UpdateAuditList has already stored the count, but the recover list does not. Without
        // this line every tick in recover mode would rebuild that list after one change.
        FLastAuditCount = pending;
    }
    CheckForSyncConfigurationChanges();
    UpdateLastCheckInTime();
}

// ---- commands -----------------------------------------------------------------------

void Tkivoform::Image2Click()
{
    if (FSyncRunning)
        return;
    // Ends edit mode first, so that no ticked boxes are left waiting behind the new session.
    Button9Click();
    // The window's own audit object is handed over because it holds this copy's instance number.
    RunNewAuditSession(this, *FAuditObj, FSettings);
    RebuildCurrentList();
    UpdateLastSyncAndInformation();
}

void Tkivoform::Image3Click()
{
    if (FSyncRunning)
        return;
    RunSetupDialog(this, FSettings, *FAuditObj);
    RebuildCurrentList();
    UpdateLastSyncAndInformation();
    // The dialog may have changed the sync method or the permissions; both calls leave recover
    // mode if its button can no longer be used.
    SetRecoverButtonState();
    SetButtonOptions();
}

void Tkivoform::BitBtn3Click()
{
    // Asks only when the setting is on and audits are pending, and every answer except Yes keeps
    // the program open. The question belongs to this button: closeEvent does not ask, so closing
    // at a system shutdown is not held up by it.
    if (FSettings.WarnPendingAuditsOnExit && GetAuditCount(false) > 0
        && Prompter().Ask(TPromptKind::Warning, ExitWarning, TPromptButtons::YesNo) != TPromptAnswer::Yes)
        return;
    close();
}


// ---- sync -------------------------------------------------------------------------------

namespace {
// Marks a sync command as running for its whole length, whatever way it ends.
class TRunGuard {
public:
    // Being tied to a scope, the flag is also cleared when an exception leaves the sync, which
    // would otherwise block the commands and closing from then on.
    explicit TRunGuard(bool &flag) : FFlag(flag) { FFlag = true; }
    ~TRunGuard() { FFlag = false; }

private:
    bool &FFlag;
};
} // namespace

void Tkivoform::syncnowbuttonClick()
{
    if (FSyncRunning)
        return; // the progress window is not modal: a second press must do nothing
    {
        // Stays set while the login box is open and through the final refresh, not just during the
        // transfer.
        TRunGuard running(FSyncRunning);
        switch (TSyncCommand(FSettings).Start()) {
        case ssRun:
            SyncAudits(0);
            break;
        case ssNotSetUp:
            ShowMessage(TPromptKind::Information, TSyncCommand::NotSetUpMessage());
            break;
        case ssLogin: {
            Tkivologinbox login(this);
            login.Prepare(FSettings.HostName, UserName, Password, FSettings.MulipleInstanceEnabled);
            if (login.exec() == QDialog::Accepted) {
                // Kept in the window even when incomplete, so the next login box starts with what
                // was entered.
                UserName = login.UserNameText();
                Password = login.PasswordText();
                if (TSyncCommand::CredentialsComplete({UserName, Password}))
                    SyncAudits(login.Scope());
            }
            break;
        }
        }
        // Runs after every outcome, also a cancelled login, and still under the guard.
        UpdateLastSyncAndInformation();
    }
    // Placed after the guarded block on purpose: while FSyncRunning is set, closeEvent would only
    // refuse again.
    if (FCloseAfterSync)
        close();
}

void Tkivoform::SyncAudits(int scope)
{
    Tsyncinprogressdialog &dialog = *FSyncInProgressDialog;
    dialog.show(); // empties the memo unless it is still open after an error
    dialog.raise();
    // The run itself reports "Connecting to ..." as its first line.
    TSyncCommand(FSettings).SyncAudits({UserName, Password}, scope, dialog);
    // After an error the dialog stays open so that its messages can be read.
    if (!dialog.ExpandOnError())
        dialog.hide();
    CheckForSyncConfigurationChanges();
    // Rebuilt here because auditupdateTimer skips its work during a run.
    RebuildCurrentList();
}

} // namespace kivo
