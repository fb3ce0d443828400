#pragma once
#include "foundation/kivosettings.h"

#include <QFont>
#include <QPalette>
#include <QWidget>
#include <memory>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace kivo {

class TAuditObj;
class TIniFile;
class TSyncStateObj;
class Tsyncinprogressdialog;
struct TComplianceSum;
struct TReporterOptions;

// The main window: the list of registered audits (or of backups in recover mode) with
// details and compliance, and the New, Sync, Setup and Exit commands. It keeps no
// audit data of its own: the list is rebuilt from the registry and the files.
class Tkivoform : public QWidget {
    Q_OBJECT
public:
    static constexpr int MinWidth = 700;
    static constexpr int MinHeight = 560;

    // FormCreate: reporter thread, audit object (instance number), settings, progress dialog.
    explicit Tkivoform(QWidget *parent = nullptr);
    // The same with the reporter's dependencies given (tests fix its network address).
    explicit Tkivoform(const TReporterOptions &reporterOptions, QWidget *parent = nullptr);
    // FormDestroy: returns the instance number and stops the reporter.
    ~Tkivoform() override;

    TKivoSettings &Settings() { return FSettings; }
    TAuditObj &AuditObj() { return *FAuditObj; }
    Tsyncinprogressdialog &SyncInProgressDialog() { return *FSyncInProgressDialog; }
    bool EditMode() const { return FEditMode; }
    bool RecoverMode() const { return FRecoverMode; }
    bool SyncRunning() const { return FSyncRunning; }
    // Sync credentials from the login dialog; never written anywhere.
    QString UserName;
    QString Password;

    void UpdateAuditList();
    void UpdateRecoverList();
    void UpdateCompositeAuditCompliance();
    void SetButtonOptions();
    void SetRecoverButtonState();
    void UpdateRecoverAndAuditControls();
    void UpdateLastSyncAndInformation();
    double GetLastSyncTime();
    void UpdateApplianceSettings();
    void UpdateLastCheckInTime();
    void CheckForSyncConfigurationChanges();
    void SyncAudits(int scope);

    // "hh:mm AM/PM" today, "Yesterday", the weekday within a week, else "dd/mm/yy".
    static QString FormatTimeDateLabel(double dateTime);
    // text cut to what fits label's width (by the average width of a sample) plus five
    // characters and "...".
    static QString LimitString(const QLabel *label, const QString &text);
    // The last-sync label's text: "dd/mm/yy hh:mm AM/PM" with the default locale's date
    // and time separators in place of "/" and ":".
    static QString FormatLastSyncTime(double dateTime);

public slots:
    void Image2Click();        // New
    void syncnowbuttonClick(); // Sync
    void Image3Click();        // Setup
    void BitBtn3Click();       // Exit
    void recyclebuttonClick();
    void editbuttonClick();
    void deletebuttonClick();
    void Button9Click(); // Done
    void auditscrollboxClick();
    void SummaryClick();
    void instancecounttimerTimer();
    void auditupdateTimer();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // One list position's controls; all null where a backup did not load.
    struct TEntry {
        QLabel *Session = nullptr, *Time = nullptr, *Pca = nullptr, *Observer = nullptr, *Comp = nullptr;
        QWidget *Marker = nullptr;
        QFrame *Spacer = nullptr;
        QString Key;  // registry key (the file for a backup): details and Summary look the audit up by it
        QString Name; // the session name Delete and Restore act on; the label may show it cut short
        int NameRoom = -1; // the width the label's text was cut for
    };
    void BuildForm();
    void FormShow();
    void ClearComponents();
    // keys: the registry keys of files, or empty for the backup list.
    void FillList(const TIniFile &ini, const QStringList &keys, const QStringList &files, TComplianceSum *sum);
    void AddAuditToList(const TIniFile &ini, TAuditObj &scratch, const QString &key, const QString &fileName, int n,
                        TComplianceSum *sum);
    void ShowUnreadableEntry(const QString &key, const QString &fileName, int n);
    void PrepareEntry(int n);
    void CreateEntry(int n);
    void CreateMarker(int n);
    void DeleteEntry(TEntry &entry);
    void ShowCompositeCompliance(const TComplianceSum &sum);
    void PlaceEntry(int n);
    void PlaceEntries();
    void SetListColour(const QColor &colour);
    // The entry whose area holds the point of the list, or -1.
    int EntryAt(const QPoint &at) const;
    void OnUserAuditLabelClick(int n);
    void HideDetails();
    // Recover mode ends when its button is hidden or disabled: nothing could switch back.
    void LeaveUnreachableRecoverMode();
    void OnDeleteCheckBoxChange();
    void RebuildCurrentList();

    TKivoSettings FSettings;
    std::unique_ptr<TAuditObj> FAuditObj;
    std::unique_ptr<TSyncStateObj> FSyncStateObj;
    Tsyncinprogressdialog *FSyncInProgressDialog = nullptr;
    bool FEditMode = false;
    bool FRecoverMode = false;
    int FLastAuditCount = 0;
    std::vector<TEntry> FEntries; // by list position
    QString FDetailsKey; // registry key of the audit the details panel and Summary show
    struct {
        QFont Session, Compliance;
    } FEntryFonts;
    QPalette FBluePalette;
    bool FShown = false;
    bool FSyncRunning = false;
    bool FCloseAfterSync = false;

    QLabel *auditpanellabel;
    QPushButton *BitBtn1, *Button7, *BitBtn2, *BitBtn3;
    QFrame *auditcontrolpanel;
    QLabel *FPanelCaption;
    QScrollArea *auditscrollbox;
    QWidget *FListContent;
    QFrame *syncpanel1, *editpanel;
    QPushButton *recyclebutton, *editbutton, *deletebutton, *Button9;
    QLabel *versionlabel, *FLogo, *ReSyncMessageBanner;
    QFrame *FInfoPanel;
    QLabel *TalvenorIPLabel, *talvenorip, *talvenormac, *syncauditlabel, *compliance;
    QFrame *auditdetails;
    QLabel *sessionnamedetail, *facilitydetail, *patientcareareadetail, *auditordetail,
        *auditdatedetail, *commentdetail, *commentlabel, *compliancedetail, *compliancepassdetail;
    QFrame *commentpanel;
    QLabel *instancecount, *LastCheckInTime;
    QPushButton *summary;
    QTimer *FInstanceTimer, *FUpdateTimer;
};

} // namespace kivo
