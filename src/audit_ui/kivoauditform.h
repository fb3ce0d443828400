#pragma once
#include <QDialog>
#include <QList>
#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLockFile;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QWidget;

namespace kivo {

class TAuditObj;

// The screen on which an audit is recorded: one page of 16 rows (four observed
// professionals of four rows each) of the audit object's active page, the page
// buttons, timers, notes, scratchpads, comment, autosave, Stop and Cancel. Every
// change goes straight to the audit object; the window keeps no row data.
class Tkivoauditformwindow : public QDialog {
    Q_OBJECT
public:
    explicit Tkivoauditformwindow(QWidget *parent = nullptr);
    ~Tkivoauditformwindow() override;

    void Init(TAuditObj &auditObj, int lastPage);
    int LastPage() const { return FLastPage; }
    bool ShowTimer() const { return FShowTimer; }

    void UpdatePage(int page);
    void UpdatePageNavButtons(int page);
    static int GetLeftMomentPosition(int moment, int method);
    static int ConvertItem(int row);

    // Timer handlers, public so that the session can be driven without waiting.
    void OnUpdateRunningTimers();
    void backuptimerTimer();
    void AutoFillAuditExecute();
    void Button1Click(); // Stop
    void Button2Click(); // Cancel
    QTimer *BackupTimer() const { return backuptimer; }

    // Writes the autosave copy now; false with the reason when it could not be written.
    bool WriteAutosaveCopy(QString *error = nullptr);
    // The system ends the program: the audit is kept as its autosave copy, offered for
    // recovery at the next start, and the window closes without Stop or Cancel.
    void LeaveForShutdown();

    // Name of the lock file an open audit window holds for its session.
    static QString SessionLockFileName(const QString &sessionName);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct TRow {
        std::array<QCheckBox *, 5> moment{}; // befpat .. afttps
        QCheckBox *missed = nullptr;
        QCheckBox *rub = nullptr;
        QCheckBox *wash = nullptr;
        QCheckBox *gloves = nullptr;
        QCheckBox *nails = nullptr; // first rows of a group only
        QCheckBox *bracelets = nullptr;
        QCheckBox *rings = nullptr;
        QPushButton *timer = nullptr;
        QLabel *note = nullptr;
        QLabel *hcpstate = nullptr;
        QComboBox *hcptype = nullptr;
        QComboBox *hcp = nullptr;
        QPlainTextEdit *scratchpad = nullptr;
        QLabel *scratchpadCaption = nullptr;
    };

    void BuildGrid();
    void BuildRow(int r);
    void FormShow();
    void AdjustAuditPanel();
    void AdjustMomentCheckboxs(int method);
    void HideUnusedMoments();
    // Places every control for the window's size, the moment method and the layout
    // (touch or desktop); controls keep their names and order whatever the layout.
    void LayoutGrid();
    void ShowHeaderHint(QLabel *label);
    void SetTitle();
    void SetPageButtonLook(int page);

    // Column handlers: the row comes from the sender's Tag.
    void OnMomentClick(int moment, bool checked);
    void OnMissed();
    void OnRubOrWash(int washType, bool checked);
    void OnItemBox(int column, bool checked);
    void OnClickHCPType(int index);
    void hcpnumberChange(int index);
    void OnScratchPadUpdate();
    void commentChange();
    void note1Click(int row);
    void UpdatePageIcons(int page);
    void OnTimerStop();

    int SenderRow(const char *prefix) const;
    void UpdateComponentGroup(int row);
    void UpdateObservationGroup(int r);
    void ResetGroup(int firstRow);
    bool GroupHoldsObservations(int firstRow) const;
    void UpdatePassFailState(int r);
    void EnableDisableNotes(int r);
    void EnableMissedWashRubAndGloves(int r);
    void CheckWashAndRubState(int r);
    void StartTimer(int r);
    void ResetTimer(int r);
    void SetTimerState(QPushButton *button, int r);
    void ShowEndedTimer(int r);
    void HideTimerButton(int r);
    void SetImage(QLabel *label, int index);
    void CloseSession(int result);

    TAuditObj *AuditObj = nullptr;
    int FLastPage = 10;
    bool FShowTimer = true;
    bool FShowNotes = true;
    bool FCanClose = false;
    bool FAutosaveFailing = false;
    std::unique_ptr<QLockFile> FLock;

    bool FTouch = false;
    bool FStacked = false;
    int FMethod = 0;
    QString FTitle;
    QWidget *FPanel = nullptr;        // the groups and the comment, in FGridScroll
    QScrollArea *FGridScroll = nullptr;
    QWidget *FHeaderStrip = nullptr;  // the column headings, in FHeaderScroll
    QScrollArea *FHeaderScroll = nullptr;
    QList<QWidget *> FBands;
    QList<QWidget *> FRules;
    std::array<QLabel *, 17> FRowNumbers{};
    QLabel *FACILITYANDPCANAME = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    std::array<QLabel *, 5> FMomentHeaders{};
    QLabel *FTimerHeader = nullptr;
    QLabel *FNotesHeader = nullptr;
    QLabel *headerhint = nullptr;
    QList<QLabel *> FHeaders;
    std::array<TRow, 17> FRows{}; // index 1..16
    std::array<QLabel *, 11> FPages{}; // index 1..10
    std::array<bool, 11> FPageGrey{};
    QLabel *commentlabel = nullptr;
    QPlainTextEdit *comment = nullptr;
    QLabel *auditruntime = nullptr;
    QTimer *updaterunningtimers = nullptr;
    QTimer *backuptimer = nullptr;
};

} // namespace kivo
