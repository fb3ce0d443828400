/*
 * Collects the facility, care area, observer, date, time and comment of a new audit and builds a
 * session name from them. Showing the dialog runs FormShow, which refills the fields from the
 * clock and the lists from the configuration. From then on a change to a list, the date or the
 * time leads to CheckOKButton, which builds the name again and decides whether OK can be pressed.
 * The opener sets Instance, the matching rule and the modes before exec and reads the getters
 * after acceptance. Entry 0 of each list is a prompt, so an index above 0 means a real choice.
 */
#include "audit_ui/kivonewauditform.h"
#include "widgets/screenfit.h"

#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "sync/kivosynccommand.h"
#include "platform/files.h"
#include "platform/prompts.h"
#include "storage/kivosessionname.h"

#include <QBoxLayout>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <array>

namespace kivo {

namespace {
// The counter label, its format in commentChange and the warning text spell out 255 themselves, so
// a new limit has to be written there too.
constexpr int CommentLimit = 255;
constexpr int VisibleRows = 12;

// The label sits in no layout, so adjustSize has to fit it to its text; the parent owns it.
QLabel *PlainLabel(QWidget *parent, const QString &text, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    return l;
}

// Not editable, so the current text is one of the loaded entries, or empty while the index is -1.
QComboBox *DropDown(QWidget *parent, const QString &name, int x, int y, int w)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(name);
    c->setEditable(false);
    c->setMaxVisibleItems(VisibleRows);
    c->setGeometry(x, y, w, 25);
    return c;
}

// The drop-down calendar of the audit date, with day names and month headings and its
// own OK and Cancel buttons: a click on a day or OK takes the chosen day, Cancel goes
// back to the date the calendar opened with.
class TAuditDateCalendar : public QCalendarWidget {
public:
    // Created as a child of the edit it serves, and writes the chosen day straight into that edit.
    explicit TAuditDateCalendar(QDateEdit *edit) : QCalendarWidget(edit), FEdit(edit)
    {
        setObjectName(QStringLiteral("auditdatecalendar"));
        setNavigationBarVisible(true);
        setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
        auto *ok = new QPushButton(QStringLiteral("OK"), this);
        ok->setObjectName(QStringLiteral("calendarokbutton"));
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("calendarcancelbutton"));
        // Push buttons inside a QDialog are auto-default; left that way, these two could take the
        // Enter key from the dialog's own OK.
        for (QPushButton *b : {ok, cancel})
            b->setAutoDefault(false);
        auto *buttons = new QHBoxLayout;
        buttons->setContentsMargins(4, 4, 4, 4);
        buttons->addStretch();
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        // The button row goes below the days in the calendar's own layout, which is asked for at
        // run time because QCalendarWidget creates it internally.
        if (auto *column = qobject_cast<QBoxLayout *>(layout()))
            column->addLayout(buttons);
        connect(ok, &QPushButton::clicked, this, [this] {
            FEdit->setDate(selectedDate());
            window()->close();
        });
        // The old date is written after the popup has closed, so it has the last word over any
        // date the popup put into the edit while the user moved about in it.
        connect(cancel, &QPushButton::clicked, this, [this] {
            window()->close();
            FEdit->setDate(FOpenedWith);
        });
    }

protected:
    // Runs at each opening, so Cancel returns to the date from just before this opening and not to
    // the one the dialog started with.
    void showEvent(QShowEvent *event) override
    {
        QCalendarWidget::showEvent(event);
        FOpenedWith = FEdit->date();
    }

private:
    QDateEdit *FEdit;
    QDate FOpenedWith;
};

} // namespace

// Builds the widgets at fixed positions but leaves the lists empty; FormShow fills them. The
// signals are connected last, when every widget the handlers touch exists.
Tkivonewaudit::Tkivonewaudit(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("kivonewaudit"));
    setWindowTitle(QStringLiteral("New Audit"));
    QWidget *body = ScrollableBody(this, QSize(451, 361));
    setModal(true);

    PlainLabel(body, QStringLiteral("Session Name"), 16, 18);
    sessionname = new QLineEdit(NoSessionNameText, body);
    sessionname->setObjectName(QStringLiteral("sessionname"));
    sessionname->setGeometry(130, 14, 305, 25);
    sessionname->setEnabled(false);

    // Captions of the date and time fields are collected so that SetDateTimeEnabled can grey them
    // together with their fields.
    FDateTimeLabels << PlainLabel(body, QStringLiteral("Audit Date"), 16, 52);
    auditdate = new QDateEdit(body);
    auditdate->setObjectName(QStringLiteral("auditdate"));
    // The popup has to be switched on first: QDateEdit refuses a calendar widget while
    // calendarPopup is off.
    auditdate->setCalendarPopup(true);
    auditdate->setCalendarWidget(new TAuditDateCalendar(auditdate));
    auditdate->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    auditdate->setGeometry(130, 48, 120, 25);
    FDateTimeLabels << PlainLabel(body, QStringLiteral("Time"), 262, 52);
    hours = new QSpinBox(body);
    hours->setObjectName(QStringLiteral("hours"));
    hours->setRange(0, 23);
    hours->setGeometry(296, 48, 48, 25);
    FDateTimeLabels << PlainLabel(body, QStringLiteral("Hr"), 348, 52);
    minutes = new QSpinBox(body);
    minutes->setObjectName(QStringLiteral("minutes"));
    minutes->setRange(0, 59);
    minutes->setGeometry(368, 48, 48, 25);
    FDateTimeLabels << PlainLabel(body, QStringLiteral("min"), 420, 52);

    FReferenceControls << PlainLabel(body, QStringLiteral("Facility"), 16, 86);
    facilities = DropDown(body, QStringLiteral("facilities"), 130, 82, 305);
    FReferenceControls << PlainLabel(body, QStringLiteral("Patient Care Area"), 16, 120);
    PCA = DropDown(body, QStringLiteral("PCA"), 130, 116, 305);
    FReferenceControls << PlainLabel(body, QStringLiteral("Observer"), 16, 154);
    observers = DropDown(body, QStringLiteral("observers"), 130, 150, 305);
    // Takes exactly the place of the observer list (130, 150, 305 by 25), so at most one of the
    // two may be visible.
    emailaddress = new QLineEdit(body);
    emailaddress->setObjectName(QStringLiteral("emailaddress"));
    emailaddress->setGeometry(130, 150, 305, 25);
    emailaddress->setEnabled(false);
    emailaddress->hide();
    FReferenceControls << facilities << PCA << observers << emailaddress;
    // Covers the three reference rows: from 82 down to 82 + 93 = 175, where the observer row ends
    // (150 + 25), and across to 16 + 419 = 435, the right edge of the lists. It is shown only
    // while those rows are hidden.
    noreferencedata = new QLabel(body);
    noreferencedata->setObjectName(QStringLiteral("noreferencedata"));
    noreferencedata->setGeometry(16, 82, 419, 93);
    noreferencedata->setAlignment(Qt::AlignCenter);
    noreferencedata->setWordWrap(true);
    QFont strong = noreferencedata->font();
    strong.setBold(true);
    noreferencedata->setFont(strong);
    noreferencedata->hide();

    PlainLabel(body, QStringLiteral("Comment"), 16, 188);
    commentlength = PlainLabel(body, QStringLiteral("(0/255)"), 16, 206);
    commentlength->setObjectName(QStringLiteral("commentlength"));
    comment = new QPlainTextEdit(body);
    comment->setObjectName(QStringLiteral("comment"));
    comment->setGeometry(130, 184, 305, 124);

    okbutton = new QPushButton(QStringLiteral("O&K"), body);
    okbutton->setObjectName(QStringLiteral("okbutton"));
    okbutton->setGeometry(274, 322, 75, 28);
    okbutton->setEnabled(false);
    okbutton->setDefault(true);
    cancelbutton = new QPushButton(QStringLiteral("Cancel"), body);
    cancelbutton->setObjectName(QStringLiteral("cancelbutton"));
    cancelbutton->setGeometry(360, 322, 75, 28);

    // The order starts at the comment, which gets the focus in FormShow. setTabOrder links one
    // pair at a time, so the pairs have to be joined from front to back.
    QWidget *order[] = {comment, facilities, PCA, observers, auditdate, sessionname,
                        okbutton, cancelbutton, hours, minutes, emailaddress};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // FormCreate: the seconds of now until the opener gives the audit object's number.
    Instance = QtFromDateTime(Now()).time().second();

    connect(okbutton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelbutton, &QPushButton::clicked, this, &QDialog::reject);
    // A new facility also changes the list of areas, so it has its own handler; the other choices
    // go straight to the OK check.
    connect(facilities, &QComboBox::currentIndexChanged, this, &Tkivonewaudit::facilitiesChange);
    connect(PCA, &QComboBox::currentIndexChanged, this, &Tkivonewaudit::CheckOKButton);
    connect(observers, &QComboBox::currentIndexChanged, this, &Tkivonewaudit::CheckOKButton);
    connect(auditdate, &QDateEdit::dateChanged, this, &Tkivonewaudit::CheckOKButton);
    connect(hours, &QSpinBox::valueChanged, this, &Tkivonewaudit::CheckOKButton);
    connect(minutes, &QSpinBox::valueChanged, this, &Tkivonewaudit::CheckOKButton);
    connect(comment, &QPlainTextEdit::textChanged, this, &Tkivonewaudit::commentChange);
}

// Call before showing. Changing the address triggers no check of the OK button; the checks made
// during FormShow pick up the mode and the text.
void Tkivonewaudit::SetEmailMode(bool emailMode, const QString &emailAddress)
{
    FEmailMode = emailMode;
    observers->setVisible(!emailMode);
    emailaddress->setVisible(emailMode);
    emailaddress->setText(emailAddress);
}

// Disabled fields keep their values, so the date and time set by FormShow still go into the
// session name and the getters.
void Tkivonewaudit::SetDateTimeEnabled(bool enabled)
{
    for (QWidget *w : {static_cast<QWidget *>(auditdate), static_cast<QWidget *>(hours), static_cast<QWidget *>(minutes)})
        w->setEnabled(enabled);
    for (QLabel *l : FDateTimeLabels)
        l->setEnabled(enabled);
}

// Spontaneous show events come from the window system, for example when a minimized window is
// restored. Refilling then would throw away what the user has already chosen.
void Tkivonewaudit::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

// The order matters: the areas depend on the selected facility, and LoadObserverID ends with a
// check that needs the facility list filled. Setting the time and date already triggers
// CheckOKButton.
void Tkivonewaudit::FormShow()
{
    sessionname->setText(NoSessionNameText);
    // The clock is read once, so date and time belong to the same moment even around midnight.
    const QDateTime now = QtFromDateTime(Now());
    hours->setValue(now.time().hour());
    minutes->setValue(now.time().minute());
    auditdate->setDate(now.date());
    LoadFacilities();
    PCA->setEnabled(false);
    LoadPatientCareAreas();
    LoadObserverID();
    comment->setFocus();
}

// The area list is rebuilt with its prompt selected, so an area picked for the previous facility
// is dropped and OK stays off until a new one is chosen.
void Tkivonewaudit::facilitiesChange()
{
    LoadPatientCareAreas();
    CheckOKButton();
}

void Tkivonewaudit::LoadFacilities()
{
    // Without the blocker, clearing and filling would run facilitiesChange on a half-built list.
    // In return the areas do not follow by themselves, and FormShow loads them next.
    const QSignalBlocker block(facilities);
    facilities->clear();
    facilities->addItem(QStringLiteral("Select a Facility ..."));
    const QStringList lines = ReadConfig().ReadSectionValues(cfg::PCA);
    for (const QString &line : lines) {
        const QString name = PCAFacilityName(LineValue(line));
        // A facility can occur on several [PCA] lines but is listed once, at its first occurrence:
        // lines for A, A and B give the prompt and two entries.
        if (facilities->findText(name, Qt::MatchFixedString) < 0)
            facilities->addItem(name);
    }
    facilities->setCurrentIndex(0);
    CheckOKButton();
}

// Lists the areas for the selected facility, each with its identifier as item data, which
// PatientCareAreaID returns. With no facility chosen, only the prompt remains and the list is
// disabled.
void Tkivonewaudit::LoadPatientCareAreas()
{
    const QSignalBlocker block(PCA);
    PCA->clear();
    PCA->addItem(QStringLiteral("Select a Patient Care Area ..."), 0);
    if (facilities->count() == 0 || facilities->currentIndex() <= 0) {
        PCA->setEnabled(false);
    } else {
        PCA->setEnabled(true);
        const QString facility = facilities->currentText();
        for (const QString &line : ReadConfig().ReadSectionValues(cfg::PCA)) {
            if (!line.contains(facility))
                continue;
            bool ok = false;
            const int id = LineName(line).toInt(&ok);
            if (!ok)
                break; // an unreadable line ends the list; what came before stays
            PCA->addItem(PCAAreaName(LineValue(line)), id);
        }
    }
    PCA->setCurrentIndex(0);
    // Called directly because the blocker is still in force and the index change above sends no
    // signal.
    CheckOKButton();
}

// Fills the observer list and preselects a name: first the system user, then the user of the last
// sync. With matching enforced, a listed system user is selected and the list is locked.
void Tkivonewaudit::LoadObserverID()
{
    const QSignalBlocker block(observers);
    observers->clear();
    observers->addItem(QStringLiteral("Select an Observer Name ..."), 0);
    for (const QString &line : ReadConfig().ReadSectionValues(cfg::Auditors)) {
        bool ok = false;
        const int id = LineName(line).toInt(&ok);
        if (!ok)
            break;
        // Stored in lower case and trimmed, as both user names are below, so an exact search finds
        // "Bob" for a user logged on as "BOB".
        observers->addItem(LineValue(line).toLower().trimmed(), id);
    }
    const QString user = GetCurrentUserName().toLower().trimmed();
    // An empty user name is not searched for, as it would match an observer line with a blank
    // name.
    const int match = user.isEmpty() ? -1 : observers->findText(user, Qt::MatchExactly);
    // Without a match this deselects everything (-1). Enforced matching then moves to the prompt;
    // otherwise -1 stays unless the sync user is found.
    observers->setCurrentIndex(match);
    if (EnforceUsernameMatching) {
        if (match < 0) {
            observers->setCurrentIndex(0);
            observers->setEnabled(true);
        } else {
            observers->setEnabled(false);
        }
    } else {
        observers->setEnabled(true);
    }
    // Left open by the system user: the auditor who last synced this device, who can
    // still pick another name.
    if (observers->currentIndex() <= 0) {
        const QString syncUser = LastSyncUser().toLower().trimmed();
        const int own = syncUser.isEmpty() ? -1 : observers->findText(syncUser, Qt::MatchExactly);
        if (own > 0)
            observers->setCurrentIndex(own);
    }
    // Both lists are filled by now, which the check relies on.
    ShowWhetherReferenceDataIsThere();
    CheckOKButton();
}

// A count of 1 is the prompt alone. The observer list does not count in e-mail mode, where the
// address replaces it.
void Tkivonewaudit::ShowWhetherReferenceDataIsThere()
{
    // Empty lists would leave the auditor guessing why OK never lights up.
    const bool none = facilities->count() <= 1 || (!FEmailMode && observers->count() <= 1);
    noreferencedata->setText(FEmailMode ? QStringLiteral("Add facilities and units in Setup first")
                                        : QStringLiteral("Sync first to receive facilities, units and observers"));
    noreferencedata->setVisible(none);
    // Sets the final visibility over what SetEmailMode chose: with data present, the captions,
    // facility and area show in both modes, the observer list outside e-mail mode and the address
    // within it.
    for (QWidget *w : FReferenceControls)
        w->setVisible(!none && (w != observers || !FEmailMode) && (w != emailaddress || FEmailMode));
}

// Every call also builds a new session name, so the name follows the observer, date and time.
void Tkivonewaudit::CheckOKButton()
{
    sessionname->setText(GenerateDefaultHandHygieneSessionName());
    // The e-mail address stands in for the observer only where it is shown (e-mail
    // mode); in the appliance method an observer must be chosen.
    const bool observer = observers->currentIndex() > 0 || (FEmailMode && !emailaddress->text().isEmpty());
    // The placeholder in the name box marks a failed build, so it keeps OK off just as an empty
    // name would.
    okbutton->setEnabled(observer && facilities->currentIndex() > 0 && PCA->currentIndex() > 0 &&
                         !sessionname->text().isEmpty() && sessionname->text() != NoSessionNameText);
}

QChar Tkivonewaudit::YearLetter(int year)
{
    return SessionYearLetter(year);
}

QString Tkivonewaudit::GenerateSessionName(int observerId, double date, int hours, int minutes, int instance)
{
    // The kivo:: prefix is needed: without it the lookup would stop at this member, which takes no
    // configuration argument.
    return kivo::GenerateSessionName(ReadConfig(), observerId, date, hours, minutes, instance);
}

QString Tkivonewaudit::GenerateDefaultHandHygieneSessionName() const
{
    const QString name = GenerateSessionName(ObserverID(), AuditDate(), hours->value(), minutes->value(), Instance);
    return name.isEmpty() ? NoSessionNameText : name;
}

void Tkivonewaudit::commentChange()
{
    const int length = int(comment->toPlainText().size());
    commentlength->setText(QStringLiteral("(%1/255)").arg(length));
    // The text grows, for instance from (9/255) to (10/255), and no layout would widen the label.
    commentlength->adjustSize();
    if (length >= CommentLimit)
        ShowMessage(TPromptKind::Warning, QStringLiteral("Comments are limited to 255 characters."));
}

// Returns the name already shown, the one CheckOKButton accepted; building it again here could
// give a different one.
QString Tkivonewaudit::SessionName() const { return sessionname->text(); }

// Gives -1 without a current entry, 0 for the prompt and otherwise the identifier from the
// [Auditors] line.
int Tkivonewaudit::ObserverID() const
{
    return observers->currentIndex() < 0 ? -1 : observers->currentData().toInt();
}

QString Tkivonewaudit::Comment() const { return comment->toPlainText(); }

int Tkivonewaudit::PatientCareAreaID() const { return PCA->currentIndex() < 0 ? -1 : PCA->currentData().toInt(); }

int Tkivonewaudit::FacilityID() const
{
    // Facility entries carry no identifier of their own: a number before "=" if any, else 0.
    const QString text = facilities->currentText();
    const int eq = text.indexOf(QLatin1Char('='));
    // "12=North" gives 12; "North" has no "=" and gives 0.
    return eq < 0 ? 0 : text.left(eq).toInt();
}

// Before an area is chosen this is the prompt text, so it is meaningful only after OK.
QString Tkivonewaudit::PatientCareName() const { return PCA->currentText(); }

QString Tkivonewaudit::FacilityName() const { return facilities->currentText(); }

double Tkivonewaudit::AuditDate() const
{
    const QDate d = auditdate->date();
    return EncodeDateTime(d.year(), d.month(), d.day());
}

// Kept apart from the date because the opener stores the two separately.
double Tkivonewaudit::AuditTime() const { return DayFraction(hours->value(), minutes->value()); }

} // namespace kivo
