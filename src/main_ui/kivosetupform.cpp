/*
 * Builds the modal Setup dialog and carries settings between the program, the controls and the
 * configuration file. RunSetupDialog drives it: Prepare loads the settings into the controls, the
 * user edits them, and after OK CopyTo reads them back before SaveHost and SaveTouchLayout store
 * them. SyncMethodChange fits the pages to the chosen sync method, and ApplyRegistryState locks
 * the sync set-up while audits still wait; the two share FFree, so ApplyRegistryState has to run
 * first. The unit and HCP lists travel as "ID=value" lines, one per row. Clear All and Demo act at
 * once, before OK, and Cancel does not undo them.
 */
#include "main_ui/kivosetupform.h"
#include "widgets/screenfit.h"

#include "deployment.h"
#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "model/kivoobjectunit.h"
#include "platform/inifile.h"
#include "platform/prompts.h"
#include "storage/kivoauditregistry.h"
#include "widgets/kivoimages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo {

// The position sets the ID that FillHCPPreset gives: "Physician" becomes 1 and "Other" 15.
// Reordering the names changes the IDs of lists filled from here afterwards.
const std::array<const char *, 15> ACUTECAREHCPARRAY = {
    "Physician",         "Nurse",          "Medical Student",          "Nursing Student",
    "Social Worker",     "Pastoral Care",  "IV Team/Blood Collection", "Physiotheropist",
    "Environmental Services", "Patient Transporter", "Radiology Tech", "Resporatory Therapist",
    "Dietician",         "PSA, PSW, PCA",  "Other"};

// Numbered by position like the acute care list, but the IDs do not agree between the two: "Other"
// is 14 here and 15 there.
const std::array<const char *, 15> LTCCAREHCPARRAY = {
    "Physician",      "Nurse",         "HCA/PSW",    "Student",
    "Social Worker",  "Pastoral Care", "Blood Collection/Lab/X-ray", "Therapy Staff (OT/Physio)",
    "House Keeping/Laundry Staff", "Volunteer", "Recreation Staff", "Sitter/Private Caregiver",
    "Dietary Staff",  "Other",         "Personal Services"};

namespace {

const QString ClearAllQuestion = QStringLiteral("Are you sure you want to remove all audits?. There is no undo !");
const QString DemoQuestion = QStringLiteral("Replace the whole configuration (settings, units, HCP types, auditors) "
                                            "with the demonstration configuration?");

// A label that reports clicks: the caption beside a tick box, the support link.
class TClickLabel : public QLabel {
public:
    // onClick must hold a callable: the release handler calls it without testing for an empty
    // function.
    TClickLabel(const QString &text, QWidget *parent, std::function<void()> onClick)
        : QLabel(text, parent), FOnClick(std::move(onClick))
    {
    }

protected:
    // A click counts on release, so dragging off the label before letting go cancels it.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The label tests its own enabled state because toggle() would change even a disabled box.
        // A caption therefore has to be enabled and disabled together with its box.
        if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint()))
            FOnClick();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> FOnClick;
};

// Hands the widget back with its own type, so a control can be created, named and stored in one
// expression. It takes any QObject, which is why menu actions can pass through it too.
template <class T>
T *Named(T *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel *WrappedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// A read-only, whole-row list in report view with fixed column widths.
QTreeWidget *ReportList(QWidget *parent, const char *name, const QStringList &columns, const QList<int> &widths)
{
    auto *list = Named(new QTreeWidget(parent), name);
    list->setColumnCount(columns.size());
    list->setHeaderLabels(columns);
    // Columns beyond the end of widths keep Qt's default width; widths must not be longer than
    // columns.
    for (int i = 0; i < widths.size(); ++i)
        list->setColumnWidth(i, widths[i]);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without this policy the list would not emit customContextMenuRequested, which
    // AttachPopupMenu relies on.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    return list;
}

// The signal gives the point in viewport coordinates, below the header, so it is mapped through
// the viewport and not through the list. The menu is the connection's context: when it is
// destroyed the connection goes with it.
void AttachPopupMenu(QTreeWidget *list, QMenu *menu)
{
    QObject::connect(list, &QWidget::customContextMenuRequested, menu,
                     [list, menu](const QPoint &at) { menu->popup(list->viewport()->mapToGlobal(at)); });
}

void AppendRow(QTreeWidget *list, const QStringList &cells)
{
    // The list takes ownership of the item, and deleting the item later also removes its row.
    list->addTopLevelItem(new QTreeWidgetItem(cells));
}

// The ID for a new row: one above the largest, so a row added after a delete never
// repeats an ID (rows sharing an ID would collapse into one key on save).
QString NextRowId(const QTreeWidget *list)
{
    // Starting from 0 gives the first row of an empty list the ID "1".
    long long largest = 0;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        bool ok = false;
        const long long id = list->topLevelItem(i)->text(0).trimmed().toLongLong(&ok);
        // IDs that are not numbers are passed over. With the rows 1, x and 7 the result is "8".
        if (ok)
            largest = std::max(largest, id);
    }
    return QString::number(largest + 1);
}

// Does nothing without a selection. The lists allow a single selected row, so the first one is the
// whole selection.
void DeleteSelectedRow(QTreeWidget *list)
{
    const QList<QTreeWidgetItem *> selected = list->selectedItems();
    if (!selected.isEmpty())
        delete selected.first();
}

// "ID=value" lines of a list, one per row, in row order.
QStringList RowLines(const QTreeWidget *list, const std::function<QString(const QTreeWidgetItem *)> &value)
{
    QStringList lines;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = list->topLevelItem(i);
        // A unit row with the cells 3, General and ICU becomes "3=General|ICU"; an HCP row with 1
        // and Nurse becomes "1=Nurse". Prepare takes these lines apart again.
        lines << row->text(0) + "=" + value(row);
    }
    return lines;
}

} // namespace

// Only builds the controls; their stored values arrive with Prepare, which must run before the
// dialog is shown. The pages are built first because the code after them uses the page members
// they set.
Tkivosetup::Tkivosetup(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("kivosetup"));
    setWindowTitle(QStringLiteral("Setup"));
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    QWidget *body = ScrollableBody(this, QSize(422, 399));

    PageControl1 = Named(new QTabWidget(body), "PageControl1");
    PageControl1->addTab(BuildSyncPage(), QStringLiteral("Sync"));
    PageControl1->addTab(BuildOptionsPage(), QStringLiteral("Options"));
    PageControl1->addTab(BuildRestorePage(), QStringLiteral("Restore"));
    PageControl1->addTab(BuildUnitsPage(), QStringLiteral("Units"));
    PageControl1->addTab(BuildHCPPage(), QStringLiteral("HCP "));
    PageControl1->addTab(BuildNotesPage(), QStringLiteral("Notes"));
    PageControl1->addTab(BuildAboutPage(), QStringLiteral("About"));
    for (QWidget *hidden : {unitstab, hcptab, notestab})
        PageControl1->setTabVisible(PageControl1->indexOf(hidden), false);
    // Connected after the tabs are added, so building the dialog does not trigger it. The version
    // text is filled in whenever the About page becomes the current one.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        if (PageControl1->widget(index) == TabSheet4)
            TabSheet4Show();
    });

    Button1 = Named(new QPushButton(QStringLiteral("OK"), body), "Button1");
    Button1->setDefault(true);
    Button2 = Named(new QPushButton(QStringLiteral("&Cancel"), body), "Button2");
    demobutton = Named(new QPushButton(QStringLiteral("Demo"), body), "demobutton");
    demobutton->setVisible(false);
    // Stays disabled until ApplyRegistryState finds that the set-up may be changed, which also
    // keeps the shortcut below without effect until then.
    demobutton->setEnabled(false);
    // OK just closes the dialog with Accepted; RunSetupDialog does the saving.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(demobutton, &QPushButton::clicked, this, &Tkivosetup::demobuttonClick);
    // The Demo button is never shown; this key reaches it for demonstrations.
    auto *demoKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")), this);
    // click() works on a hidden button, so the shortcut runs the same handler as a real press,
    // under the same enabled state.
    connect(demoKey, &QShortcut::activated, this, [this] {
        if (demobutton->isEnabled())
            demobutton->click();
    });

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(demobutton);
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto *layout = new QVBoxLayout(body);
    layout->addWidget(PageControl1);
    layout->addLayout(buttons);
}

// The host and e-mail fields both start hidden beneath Label1; SyncMethodChange shows the one that
// belongs to the method and sets the caption to match.
QWidget *Tkivosetup::BuildSyncPage()
{
    websync = Named(new QWidget, "websync");
    Label1 = Named(new QLabel(QStringLiteral("Talvenor Appliance (IP)"), websync), "Label1");
    hostname = Named(new QLineEdit(cfg::DefaultHost, websync), "hostname");
    hostname->setVisible(false);
    emailaddress = Named(new QLineEdit(websync), "emailaddress");
    emailaddress->setVisible(false);
    auto *note = WrappedLabel(QStringLiteral("Note : The setup parameters cannot be modified if audits are still on "
                                             "the tablet. Sync audits to existing server and then modify the setup "
                                             "parameters."),
                              websync);
    note->setObjectName(QStringLiteral("setupnote"));
    syncmethod = Named(new QComboBox(websync), "syncmethod");
    // The order matters: Prepare, CopyTo and SyncMethodChange all take index 1 as Standalone and
    // anything else as Talvenor.
    syncmethod->addItems({QStringLiteral("Talvenor"), QStringLiteral("Standalone")});
    Label12 = Named(new QLabel(QStringLiteral("File Format"), websync), "Label12");
    Label12->setEnabled(false);
    fileformat = Named(new QComboBox(websync), "fileformat");
    // CopyTo casts the index straight to TkivoOutputFileFormats, so the entries must stay in the
    // order of that enum.
    fileformat->addItems(
        {QStringLiteral("Talvenor"), QStringLiteral("iScrub Lite"), QStringLiteral("Just Clean Your Hands")});
    fileformat->setEnabled(false);
    momentmethodlabel = Named(new QLabel(QStringLiteral("Moment Method"), websync), "momentmethodlabel");
    momentmethodlabel->setVisible(false);
    momentmethod = Named(new QComboBox(websync), "momentmethod");
    // The index is cast to TMomentMethod in CopyTo, so this order has to follow the enum as well.
    momentmethod->addItems({QStringLiteral("Four Moments (Just Clean Your Hands)"),
                            QStringLiteral("Five Moments (WHO)"),
                            QStringLiteral("Two Moments (Before and After Only) ")});
    // Although hidden, the box still carries the stored moment method from Prepare to CopyTo, so
    // removing it would lose the value on OK.
    momentmethod->setVisible(false);
    // Connected after addItems on purpose: filling an empty box changes its index, and the slot
    // would then reach for the Units and HCP pages before they are built.
    connect(syncmethod, &QComboBox::currentIndexChanged, this, &Tkivosetup::SyncMethodChange);

    auto *grid = new QGridLayout(websync);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(hostname, 1, 0, 1, 2);
    grid->addWidget(emailaddress, 2, 0, 1, 2);
    grid->addWidget(note, 3, 0, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Sync Method"), websync), 4, 0);
    grid->addWidget(syncmethod, 4, 1);
    grid->addWidget(Label12, 5, 0);
    grid->addWidget(fileformat, 5, 1);
    grid->addWidget(momentmethodlabel, 6, 0);
    grid->addWidget(momentmethod, 6, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(7, 1);
    return websync;
}

QWidget *Tkivosetup::BuildOptionsPage()
{
    auto *page = Named(new QWidget, "TabSheet1");
    auto *grid = new QGridLayout(page);
    // Puts a box beside a separate caption label, since the text of a QCheckBox does not wrap.
    // Clicking the caption toggles the box, and the label is returned for callers that must name
    // or enable it.
    auto option = [&](QCheckBox *box, const QString &caption, int row) {
        auto *label = new TClickLabel(caption, page, [box] { box->toggle(); });
        label->setWordWrap(true);
        grid->addWidget(box, row, 0, Qt::AlignTop);
        grid->addWidget(label, row, 1);
        return label;
    };
    multipleinstances = Named(new QCheckBox(page), "multipleinstances");
    Label8 = option(multipleinstances, QStringLiteral("Only allow Auditors to sync audits they complete."), 0);
    Label8->setObjectName(QStringLiteral("Label8"));
    warnpendingauditsonexit = Named(new QCheckBox(page), "warnpendingauditsonexit");
    warnpendinglabel = option(warnpendingauditsonexit, QStringLiteral("Prompt Users to Sync Audits before Exiting"), 1);
    enforceusernamematching = Named(new QCheckBox(page), "enforceusernamematching");
    enforceusernamematching->setChecked(true);
    option(enforceusernamematching, QStringLiteral("Enforce Username Matching"), 2);
    touchlayout = Named(new QComboBox(page), "touchlayout");
    // Touch detection changes just the wording of the first entry. The order is fixed by Prepare
    // and SaveTouchLayout: 0 automatic, 1 touch, 2 desktop.
    touchlayout->addItems({TouchScreenPresent() ? QStringLiteral("Automatic (touch screen found)")
                                                : QStringLiteral("Automatic (no touch screen found)"),
                           QStringLiteral("Touch: large boxes for a finger"), QStringLiteral("Desktop: compact")});
    auto *touchlabel = new QLabel(QStringLiteral("Audit window layout"), page);
    grid->addWidget(touchlabel, 3, 0, 1, 2);
    grid->addWidget(touchlayout, 4, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);
    return page;
}

QWidget *Tkivosetup::BuildRestorePage()
{
    auto *page = Named(new QWidget, "TabSheet3");
    auto *warning = new QLabel(QStringLiteral("WARNING"), page);
    warning->setStyleSheet(QStringLiteral("font-weight: bold; color: #C00000;"));
    clearall = Named(new QPushButton(QStringLiteral("Clear All"), page), "clearall");
    // Takes effect as soon as the question is answered with Yes, without waiting for OK.
    connect(clearall, &QPushButton::clicked, this, &Tkivosetup::clearallClick);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(warning);
    layout->addWidget(WrappedLabel(QStringLiteral("Clear All will remove all audit not sync'd, and all backup audit "
                                                  "files from the device.   Data CANNOT be recovered!"),
                                   page));
    auto *row = new QHBoxLayout;
    row->addWidget(WrappedLabel(QStringLiteral("Clear All Audits and Backup Files from  kivo"), page), 1);
    row->addWidget(clearall);
    layout->addLayout(row);
    layout->addStretch();
    return page;
}

QWidget *Tkivosetup::BuildUnitsPage()
{
    unitstab = Named(new QWidget, "unitstab");
    facility = Named(new QLineEdit(unitstab), "facility");
    patientcarearea = Named(new QLineEdit(unitstab), "patientcarearea");
    unitsaddbutton = Named(new QPushButton(QStringLiteral("Add"), unitstab), "unitsaddbutton");
    unitsaddbutton->setEnabled(false);
    // The column order is relied on elsewhere: NextRowId reads column 0, and CopyTo joins columns
    // 1 and 2 into the stored value.
    unitlistview = ReportList(unitstab, "unitlistview",
                              {QStringLiteral("ID"), QStringLiteral("Facility"), QStringLiteral("Patient Care Area")},
                              {30, 150, 192});
    pcadeletebutton = Named(new QPushButton(QStringLiteral("Delete"), unitstab), "pcadeletebutton");
    pcadeletebutton->setEnabled(false);
    // The list is the menu's parent, so the menu is destroyed with it.
    auto *menu = Named(new QMenu(unitlistview), "unitsmenu");
    Named(menu->addAction(QStringLiteral("Clear"), this, &Tkivosetup::DeleteAllPCA), "unitsclear");
    AttachPopupMenu(unitlistview, menu);

    connect(facility, &QLineEdit::textChanged, this, &Tkivosetup::SetUnitAddButtonState);
    connect(patientcarearea, &QLineEdit::textChanged, this, &Tkivosetup::SetUnitAddButtonState);
    connect(unitsaddbutton, &QPushButton::clicked, this, &Tkivosetup::unitsaddbuttonClick);
    // Tied to the selection and not to mouse clicks, so the Delete button also follows keyboard
    // moves and a list that has been emptied.
    connect(unitlistview, &QTreeWidget::itemSelectionChanged, this, &Tkivosetup::unitlistviewClick);
    connect(pcadeletebutton, &QPushButton::clicked, this, &Tkivosetup::pcadeletebuttonClick);

    auto *grid = new QGridLayout(unitstab);
    grid->addWidget(new QLabel(QStringLiteral("Facility"), unitstab), 0, 0);
    grid->addWidget(facility, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Patient Care Area"), unitstab), 1, 0);
    grid->addWidget(patientcarearea, 1, 1);
    grid->addWidget(unitsaddbutton, 1, 2);
    grid->addWidget(unitlistview, 2, 0, 1, 3);
    grid->addWidget(pcadeletebutton, 3, 2);
    grid->setColumnStretch(1, 1);
    return unitstab;
}

QWidget *Tkivosetup::BuildHCPPage()
{
    hcptab = Named(new QWidget, "hcptab");
    hcpname = Named(new QLineEdit(hcptab), "hcpname");
    hcpaddbutton = Named(new QPushButton(QStringLiteral("Add"), hcptab), "hcpaddbutton");
    hcpaddbutton->setEnabled(false);
    // Column 0 holds the ID and column 1 the name; CopyTo and NextRowId depend on this.
    hcplistview = ReportList(hcptab, "hcplistview", {QStringLiteral("ID"), QStringLiteral("Health Care Professional")},
                             {30, 192});
    hcpdeletebutton = Named(new QPushButton(QStringLiteral("Delete"), hcptab), "hcpdeletebutton");
    hcpdeletebutton->setEnabled(false);
    auto *menu = Named(new QMenu(hcplistview), "hcpmenu");
    // Each preset replaces the whole list, although the menu caption says "Add".
    QMenu *standard = menu->addMenu(QStringLiteral("Add Standard HCP Types ..."));
    Named(standard->addAction(QStringLiteral("Acute Care"), this, &Tkivosetup::MenuItem1Click), "MenuItem1");
    Named(standard->addAction(QStringLiteral("Long Term Care"), this, &Tkivosetup::MenuItem2Click), "MenuItem2");
    Named(menu->addAction(QStringLiteral("Clear All"), this, &Tkivosetup::MenuItem6Click), "MenuItem6");
    AttachPopupMenu(hcplistview, menu);

    connect(hcpname, &QLineEdit::textChanged, this, &Tkivosetup::hcpnameChange);
    connect(hcpaddbutton, &QPushButton::clicked, this, &Tkivosetup::hcpaddbuttonClick);
    connect(hcplistview, &QTreeWidget::itemSelectionChanged, this, &Tkivosetup::hcplistviewClick);
    connect(hcpdeletebutton, &QPushButton::clicked, this, &Tkivosetup::hcpdeletebuttonClick);

    auto *grid = new QGridLayout(hcptab);
    grid->addWidget(new QLabel(QStringLiteral("Health Care Professional"), hcptab), 0, 0, 1, 2);
    grid->addWidget(hcpname, 1, 0);
    grid->addWidget(hcpaddbutton, 1, 1);
    grid->addWidget(hcplistview, 2, 0, 1, 2);
    grid->addWidget(hcpdeletebutton, 3, 1);
    grid->setColumnStretch(0, 1);
    return hcptab;
}

QWidget *Tkivosetup::BuildNotesPage()
{
    // Laid out for predefined notes; the page is never shown.
    notestab = Named(new QWidget, "notestab");
    // Apart from the page itself, these controls are not kept in members and have no handlers.
    auto *grid = new QGridLayout(notestab);
    grid->addWidget(ReportList(notestab, "noteslistview", {QStringLiteral("ID"), QStringLiteral("Note")}, {30, 300}),
                    0, 0, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Note"), notestab), 1, 0);
    grid->addWidget(new QPushButton(QStringLiteral("Add"), notestab), 1, 1);
    grid->addWidget(new QPlainTextEdit(notestab), 2, 0, 1, 2);
    return notestab;
}

QWidget *Tkivosetup::BuildAboutPage()
{
    TabSheet4 = Named(new QWidget, "TabSheet4");
    auto *title = new QLabel(QStringLiteral("Hand Hygiene Auditing and Report System"), TabSheet4);
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    // Left empty here; TabSheet4Show fills it when the page is opened.
    versionlabel = Named(new QLabel(TabSheet4), "versionlabel");
    auto *logo = Named(new QLabel(TabSheet4), "aboutlogo");
    logo->setPixmap(LogoPixmap(48));
    auto *icon = Named(new QLabel(TabSheet4), "abouticon");
    icon->setPixmap(EntryIcon(1, 32));
    const QString web = QString::fromUtf8(deployment::URLHome);
    auto *maker = WrappedLabel(QStringLiteral("Talvenor Hand Hygiene Systems\n"
                                              "100 Harbour Street, Suite 200\n"
                                              "Port Alder, ON  A1A 1A1\n") +
                                   "Support : " + QString::fromUtf8(deployment::SupportEmail) + "\n" +
                                   "Telephone : " + QString::fromUtf8(deployment::SupportPhone) + "\n" + web,
                               TabSheet4);
    maker->setObjectName(QStringLiteral("makerlabel"));
    auto *link = new TClickLabel(QStringLiteral("Click here to connect to Talvenor Support"), TabSheet4,
                                 [this] { Label10Click(); });
    link->setObjectName(QStringLiteral("Label11"));
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("color: #0000FF; text-decoration: underline;"));

    auto *images = new QHBoxLayout;
    images->addWidget(logo);
    images->addStretch();
    images->addWidget(icon);
    auto *version = new QHBoxLayout;
    version->addWidget(new QLabel(QStringLiteral("Version"), TabSheet4));
    version->addWidget(versionlabel, 1);
    auto *layout = new QVBoxLayout(TabSheet4);
    layout->addLayout(images);
    layout->addWidget(title);
    layout->addLayout(version);
    layout->addSpacing(6);
    layout->addWidget(maker);
    layout->addSpacing(6);
    layout->addWidget(link);
    layout->addStretch();
    return TabSheet4;
}

// Loads the controls from settings without changing settings. It can run again on an open dialog,
// as demobuttonClick does, so every list is cleared before it is filled. auditObj is kept as a
// plain pointer, not owned, and may be null.
void Tkivosetup::Prepare(const TKivoSettings &settings, const TAuditObj *auditObj)
{
    FAuditObj = auditObj;
    hostname->setText(settings.HostName);
    // Must come before SyncMethodChange at the end, which uses the FFree value worked out here.
    ApplyRegistryState();
    warnpendingauditsonexit->setChecked(settings.WarnPendingAuditsOnExit);
    warnpendingauditsonexit->setEnabled(true);
    warnpendinglabel->setEnabled(true);
    enforceusernamematching->setChecked(settings.EnforceUsernameMatching);
    // The touch layout is read from the configuration file and not from settings. Case and
    // surrounding blanks are ignored: " ON " selects 1 and "off" selects 2, while a missing key or
    // any other text selects 0, automatic.
    const QString layout = ReadConfig().ReadString(cfg::Options, cfg::TouchLayout, QString()).trimmed().toLower();
    touchlayout->setCurrentIndex(layout == QLatin1String("on") ? 1 : layout == QLatin1String("off") ? 2 : 0);
    emailaddress->setText(settings.EmailAddress);
    {
        // Set silently: the page follows the method when the dialog is shown.
        const QSignalBlocker blocker(syncmethod);
        syncmethod->setCurrentIndex(settings.FSyncMethod == smStandalone ? 1 : 0);
    }
    clearall->setEnabled(true);
    multipleinstances->setChecked(settings.MulipleInstanceEnabled);
    multipleinstances->setEnabled(true);
    Label8->setEnabled(true);
    // A stored number past the end falls back to the last entry: with three formats, a stored 5
    // selects index 2.
    fileformat->setCurrentIndex(std::min<int>(settings.FileFormat, fileformat->count() - 1));
    momentmethod->setCurrentIndex(std::min<int>(settings.FMomentMethod, momentmethod->count() - 1));

    unitlistview->clear();
    for (const QString &line : settings.PCAList) {
        const QString value = LineValue(line);
        // Splits at the first bar: "General|ICU" gives bar = 7, facility "General" and area "ICU".
        // Without a bar the whole value becomes the facility and the area stays empty.
        const qsizetype bar = value.indexOf(QLatin1Char('|'));
        AppendRow(unitlistview,
                  {LineName(line), bar < 0 ? value : value.left(bar), bar < 0 ? QString() : value.mid(bar + 1)});
    }
    hcplistview->clear();
    for (const QString &line : settings.HCPList)
        AppendRow(hcplistview, {LineName(line), LineValue(line)});
    // Called directly because the blocker above kept the method's change signal from doing it.
    SyncMethodChange();
}

// Decides whether the sync set-up may be edited: yes when there is no audit object or when no
// audits wait to be synced. The registry is not asked in the first case. Run it again after
// anything that changes the number of waiting audits, and follow it with SyncMethodChange, which
// applies FFree to the remaining controls.
void Tkivosetup::ApplyRegistryState()
{
    FFree = !FAuditObj || TAuditRegistry::GetAuditsToSyncCount() == 0;
    for (QWidget *w : std::initializer_list<QWidget *>{demobutton, hostname, syncmethod, emailaddress})
        w->setEnabled(FFree);
}

// The reverse of Prepare, meant for after OK. It also reads hidden controls, so the e-mail address
// and the unit and HCP lists survive while Talvenor is the method. The touch layout is left to
// SaveTouchLayout.
void Tkivosetup::CopyTo(TKivoSettings &settings) const
{
    settings.HostName = hostname->text();
    settings.EmailAddress = emailaddress->text();
    settings.FSyncMethod = syncmethod->currentIndex() == 1 ? smStandalone : smTalvenor;
    settings.MulipleInstanceEnabled = multipleinstances->isChecked();
    settings.WarnPendingAuditsOnExit = warnpendingauditsonexit->isChecked();
    // currentIndex() is -1 when nothing is selected; max turns that into the first entry instead
    // of an invalid enum value.
    settings.FileFormat = static_cast<TkivoOutputFileFormats>(std::max(0, fileformat->currentIndex()));
    settings.EnforceUsernameMatching = enforceusernamematching->isChecked();
    settings.HCPList = RowLines(hcplistview, [](const QTreeWidgetItem *row) { return row->text(1); });
    settings.PCAList =
        RowLines(unitlistview, [](const QTreeWidgetItem *row) { return row->text(1) + "|" + row->text(2); });
    settings.FMomentMethod = static_cast<TMomentMethod>(std::max(0, momentmethod->currentIndex()));
}

// Automatic is stored as the absence of the key, which Prepare reads back as index 0.
void Tkivosetup::SaveTouchLayout() const
{
    const int choice = touchlayout->currentIndex();
    UpdateConfig([choice](TIniFile &ini) {
        if (choice == 0)
            ini.DeleteKey(cfg::Options, cfg::TouchLayout);
        else
            ini.WriteString(cfg::Options, cfg::TouchLayout, choice == 1 ? QStringLiteral("on") : QStringLiteral("off"));
    });
}

void Tkivosetup::showEvent(QShowEvent *event)
{
    // A spontaneous show comes from the window system, for example when the window is restored
    // after being minimised. Resetting then would throw the user back to the Sync page in the
    // middle of an edit.
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void Tkivosetup::FormShow()
{
    PageControl1->setCurrentWidget(websync);
    SyncMethodChange();
}

// Brings the whole dialog in line with the selected method. It depends on nothing but the method
// and FFree, so it can be called repeatedly.
void Tkivosetup::SyncMethodChange()
{
    const bool standalone = syncmethod->currentIndex() == 1;
    Label1->setText(standalone ? QStringLiteral("Email") : QStringLiteral("Talvenor Appliance (IP)"));
    hostname->setVisible(!standalone);
    // With Talvenor the format is forced to the first entry, so a different format loaded by
    // Prepare is replaced, and OK then stores the first one.
    if (!standalone) {
        const QSignalBlocker blocker(fileformat);
        fileformat->setCurrentIndex(0);
    }
    emailaddress->setVisible(standalone);
    // The method shown is the stored one; its set-up stays fixed while audits wait.
    for (QWidget *w : std::initializer_list<QWidget *>{Label12, fileformat, momentmethod, momentmethodlabel})
        w->setEnabled(standalone && FFree);
    // Hiding a tab keeps its page and rows, so switching to Talvenor and back loses no entries.
    PageControl1->setTabVisible(PageControl1->indexOf(unitstab), standalone);
    PageControl1->setTabVisible(PageControl1->indexOf(hcptab), standalone);
    PageControl1->setTabVisible(PageControl1->indexOf(notestab), false);
}

void Tkivosetup::clearallClick()
{
    // Closing the question or choosing Cancel leaves everything as it is; just an explicit Yes
    // goes on.
    if (Prompter().Ask(TPromptKind::Warning, ClearAllQuestion, TPromptButtons::YesCancel) != TPromptAnswer::Yes)
        return;
    TAuditRegistry::EraseAllAudits();
    // With nothing registered any more the sync set-up may be changed.
    ApplyRegistryState();
    // Has to follow ApplyRegistryState, since the file format and moment method are enabled from
    // the fresh FFree. The count is read anew there, so the fields stay locked if any audit is
    // still waiting.
    SyncMethodChange();
}

void Tkivosetup::demobuttonClick()
{
    // The key that reaches this is easy to press by accident, and nothing brings the
    // old configuration back.
    if (Prompter().Ask(TPromptKind::Confirmation, DemoQuestion, TPromptButtons::YesNo) != TPromptAnswer::Yes)
        return;
    // Writes to the file straight away, so from here on Cancel no longer means that nothing
    // changed.
    WriteDemoConfiguration();
    // Tells RunSetupDialog to reload the caller's settings if the dialog is then cancelled.
    FConfigurationReplaced = true;
    // Show what the file now holds, so OK keeps the demonstration lists instead of
    // writing the old ones back over them.
    TKivoSettings demo;
    demo.LoadHost();
    Prepare(demo, FAuditObj);
    // Must come after Prepare, which has just set the field from the loaded settings.
    hostname->setText(cfg::DefaultHost);
}

void Tkivosetup::SetUnitAddButtonState()
{
    // Both fields need text. Blanks count as text because nothing is trimmed.
    unitsaddbutton->setEnabled(!facility->text().isEmpty() && !patientcarearea->text().isEmpty());
}

void Tkivosetup::unitsaddbuttonClick()
{
    // The row takes its texts before the fields are cleared. Clearing them fires textChanged,
    // which disables Add again through SetUnitAddButtonState. Repeated names are accepted, each
    // under its own ID.
    AppendRow(unitlistview, {NextRowId(unitlistview), facility->text(), patientcarearea->text()});
    facility->clear();
    patientcarearea->clear();
}

void Tkivosetup::unitlistviewClick()
{
    pcadeletebutton->setEnabled(!unitlistview->selectedItems().isEmpty());
}

void Tkivosetup::pcadeletebuttonClick()
{
    DeleteSelectedRow(unitlistview);
}

void Tkivosetup::DeleteAllPCA()
{
    // Empties just the list on screen, without asking; the stored units change on OK, and Cancel
    // keeps them.
    unitlistview->clear();
}

void Tkivosetup::hcpnameChange()
{
    hcpaddbutton->setEnabled(!hcpname->text().isEmpty());
}

void Tkivosetup::hcpaddbuttonClick()
{
    // The ID is worked out before the row is added: after a preset with IDs 1 to 15, the first
    // typed name gets 16.
    AppendRow(hcplistview, {NextRowId(hcplistview), hcpname->text()});
    hcpname->clear();
    hcpaddbutton->setEnabled(false);
}

void Tkivosetup::hcplistviewClick()
{
    hcpdeletebutton->setEnabled(!hcplistview->selectedItems().isEmpty());
}

void Tkivosetup::hcpdeletebuttonClick()
{
    DeleteSelectedRow(hcplistview);
}

// Drops the rows already there, typed ones included, and numbers the new ones from 1, so preset
// IDs cannot clash with older rows. As with other list edits, nothing is stored until OK.
void Tkivosetup::FillHCPPreset(const std::array<const char *, 15> &names)
{
    hcplistview->clear();
    // The index starts at 0 and the IDs at 1: names[0] gets "1" and names[14] gets "15".
    for (std::size_t i = 0; i < names.size(); ++i)
        AppendRow(hcplistview, {QString::number(i + 1), QString::fromLatin1(names[i])});
}

void Tkivosetup::MenuItem1Click()
{
    FillHCPPreset(ACUTECAREHCPARRAY);
}

void Tkivosetup::MenuItem2Click()
{
    FillHCPPreset(LTCCAREHCPARRAY);
}

void Tkivosetup::MenuItem6Click()
{
    hcplistview->clear();
}

void Tkivosetup::TabSheet4Show()
{
    versionlabel->setText(QString::fromLatin1(VERSION));
}

void Tkivosetup::Label10Click()
{
    // Hands the address to the desktop's own handler, normally the web browser; the dialog stays
    // open.
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(deployment::RemoteSupportURL)));
}

// Runs the dialog modally and returns true when the user pressed OK and the settings were written.
// On false, settings are unchanged unless Demo was used, in which case they have been reloaded
// from the file, so a caller cannot take false to mean that nothing changed.
bool RunSetupDialog(QWidget *parent, TKivoSettings &settings, TAuditObj &auditObj)
{
    Tkivosetup dialog(parent);
    dialog.Prepare(settings, &auditObj);
    if (dialog.exec() != QDialog::Accepted) {
        // Demo replaced the file: the settings in memory must not write the old values back later.
        if (dialog.ConfigurationReplaced())
            settings.LoadHost();
        return false;
    }
    // CopyTo has to come before SaveHost, which writes what settings holds. The touch layout is
    // not part of settings and therefore needs its own save.
    dialog.CopyTo(settings);
    settings.SaveHost();
    dialog.SaveTouchLayout();
    return true;
}

} // namespace kivo
