#pragma once
#include <QDialog>
#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace kivo {

class TAuditObj;
class TKivoSettings;

// The standard HCP type lists offered by the HCP page's pop-up menu; entry i holds
// the name given the ID i + 1.
extern const std::array<const char *, 15> ACUTECAREHCPARRAY;
extern const std::array<const char *, 15> LTCCAREHCPARRAY;

// The main window's Setup command: opens the setup dialog modally over parent with
// the settings; on OK copies the values back and saves them with SaveHost and
// returns true. Cancel changes no setting (Clear All and Demo act when pressed).
// SaveHost errors propagate to the caller.
bool RunSetupDialog(QWidget *parent, TKivoSettings &settings, TAuditObj &auditObj);

// The setup dialog: sync method and addresses, options, Clear All, the standalone
// method's patient care areas and HCP types, and the About page.
class Tkivosetup : public QDialog {
    Q_OBJECT
public:
    explicit Tkivosetup(QWidget *parent = nullptr);

    // Fills the controls from settings. The sync set-up (method, addresses, file
    // format, moment method, Demo) can be changed only while auditObj has no
    // registered audit: audits made under one method must be synced by it.
    void Prepare(const TKivoSettings &settings, const TAuditObj *auditObj);
    // Copies the dialog's values into settings (everything the dialog shows).
    void CopyTo(TKivoSettings &settings) const;
    // [Options] TouchLayout: removed for automatic, else on or off.
    void SaveTouchLayout() const;
    // True once Demo has replaced the configuration file.
    bool ConfigurationReplaced() const { return FConfigurationReplaced; }

    // Handlers, named after their controls.
    void SyncMethodChange();
    void clearallClick();
    void demobuttonClick();
    void SetUnitAddButtonState();
    void unitsaddbuttonClick();
    void unitlistviewClick();
    void pcadeletebuttonClick();
    void DeleteAllPCA();
    void hcpnameChange();
    void hcpaddbuttonClick();
    void hcplistviewClick();
    void hcpdeletebuttonClick();
    void MenuItem1Click();
    void MenuItem2Click();
    void MenuItem6Click();
    void TabSheet4Show();
    void Label10Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();
    QWidget *BuildSyncPage();
    QWidget *BuildOptionsPage();
    QWidget *BuildRestorePage();
    QWidget *BuildUnitsPage();
    QWidget *BuildHCPPage();
    QWidget *BuildNotesPage();
    QWidget *BuildAboutPage();
    // Enables the sync set-up controls exactly when no audit is registered.
    void ApplyRegistryState();
    void FillHCPPreset(const std::array<const char *, 15> &names);

    const TAuditObj *FAuditObj = nullptr;
    bool FFree = true;
    bool FConfigurationReplaced = false;

    QTabWidget *PageControl1 = nullptr;
    QWidget *websync = nullptr;
    QWidget *unitstab = nullptr;
    QWidget *hcptab = nullptr;
    QWidget *notestab = nullptr;
    QWidget *TabSheet4 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *hostname = nullptr;
    QLineEdit *emailaddress = nullptr;
    QComboBox *syncmethod = nullptr;
    QLabel *Label12 = nullptr;
    QComboBox *fileformat = nullptr;
    QLabel *momentmethodlabel = nullptr;
    QComboBox *momentmethod = nullptr;
    QCheckBox *multipleinstances = nullptr;
    QLabel *Label8 = nullptr;
    QCheckBox *warnpendingauditsonexit = nullptr;
    QLabel *warnpendinglabel = nullptr;
    QCheckBox *enforceusernamematching = nullptr;
    QComboBox *touchlayout = nullptr; // Automatic, Touch, Desktop
    QPushButton *clearall = nullptr;
    QLineEdit *facility = nullptr;
    QLineEdit *patientcarearea = nullptr;
    QPushButton *unitsaddbutton = nullptr;
    QTreeWidget *unitlistview = nullptr;
    QPushButton *pcadeletebutton = nullptr;
    QLineEdit *hcpname = nullptr;
    QPushButton *hcpaddbutton = nullptr;
    QTreeWidget *hcplistview = nullptr;
    QPushButton *hcpdeletebutton = nullptr;
    QLabel *versionlabel = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    QPushButton *demobutton = nullptr;
};

} // namespace kivo
