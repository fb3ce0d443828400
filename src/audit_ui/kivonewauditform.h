#pragma once
#include <QDialog>
#include <QString>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kivo {

// The dialog that starts an audit: facility, patient care area, observer, date and
// time, comment; it builds the session name. It only reads the configuration file.
class Tkivonewaudit : public QDialog {
    Q_OBJECT
public:
    explicit Tkivonewaudit(QWidget *parent = nullptr);

    // Set by the opener before showing: the last element of the session name, and
    // whether the observer must be the logged-on user when that name is listed.
    int Instance = 0;
    bool EnforceUsernameMatching = true;

    // E-mail (standalone) sync: the e-mail address stands in for the observer list.
    void SetEmailMode(bool emailMode, const QString &emailAddress);
    // Date and time can be chosen only in the appliance method.
    void SetDateTimeEnabled(bool enabled);

    // Values read back after OK.
    QString SessionName() const;
    int ObserverID() const;  // -1 when no observer entry is selected
    QString Comment() const;
    int PatientCareAreaID() const;
    int FacilityID() const;
    QString PatientCareName() const;
    QString FacilityName() const;
    double AuditDate() const; // day count, no time of day
    double AuditTime() const; // time of day hours:minutes:00

    // The session name for an observer, date, time of day and instance, with
    // seconds drawn at random (0..58) until no audit file, autosave copy, backup
    // or registry key of that name exists. Empty when every draw is taken.
    static QString GenerateSessionName(int observerId, double date, int hours, int minutes, int instance);
    static QChar YearLetter(int year);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();
    void facilitiesChange();
    void commentChange();
    void LoadFacilities();
    void LoadPatientCareAreas();
    void LoadObserverID();
    void CheckOKButton();
    void ShowWhetherReferenceDataIsThere();
    QString GenerateDefaultHandHygieneSessionName() const;

    QLineEdit *sessionname;
    QDateEdit *auditdate;
    QSpinBox *hours;
    QSpinBox *minutes;
    QComboBox *facilities;
    QComboBox *PCA;
    QComboBox *observers;
    QLineEdit *emailaddress;
    QPlainTextEdit *comment;
    QLabel *commentlength;
    QPushButton *okbutton;
    QPushButton *cancelbutton;
    QList<QLabel *> FDateTimeLabels;
    QList<QWidget *> FReferenceControls; // facility, area and observer with their captions
    QLabel *noreferencedata = nullptr;
    bool FEmailMode = false;
};

// Placeholder text of the session name box, also the result of a failed build.
inline const QString NoSessionNameText = QStringLiteral("Enter a Session Name");

} // namespace kivo
