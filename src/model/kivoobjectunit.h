#pragma once
#include "foundation/kivotypes.h"
#include "model/kivoreferencedata.h"
#include "model/kivotransactionunit.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kivo {

class TIniFile;

inline constexpr int MAXPAGES = 10;
inline constexpr int OBSERVATIONSPERPAGE = 16;
// Seconds after which a running hand-hygiene timer counts as abandoned, and the
// duration recorded for every abandoned timer.
inline constexpr int MAXTIMERDURATION = 25;
// Character code every group letter starts with ("A").
inline constexpr int INITIALHCPLETTER = 65;

enum TWashType : std::uint8_t { wtMissed = 0, wtRub = 1, wtWash = 2 };
enum TPassFailState : std::uint8_t { pfIncomplete = 0, pfFail = 1, pfPass = 2 };
// iAll asks about the row as a whole, iOne..iFive about one moment.
enum TIndicator : std::uint8_t { iAll = 0, iOne = 1, iTwo = 2, iThree = 3, iFour = 4, iFive = 5 };

// One observation row. Date-times are day counts since 1899-12-30, 0 = not set.
struct TAuditRecord {
    std::int32_t HCP = 0;       // index into the audit's HCP type list; first row of a group only
    std::int32_t HCPLetter = 0; // character code; first row of a group only
    bool BefPat = false;
    bool BefAsp = false;
    bool AftBfl = false;
    bool AftPat = false;
    bool AftTps = false;
    bool Rub = false;
    bool Wash = false;
    bool Gloves = false;
    bool Bracelets = false;
    bool Nails = false;
    bool Rings = false;
    double TimerStart = 0;
    double TimerEnd = 0;
    QString Notes;
    QString Scratchpad;
    double LastModified = 0;

    bool operator==(const TAuditRecord &) const = default;
};

struct ComplianceSubRecord {
    std::int32_t Pass = 0;
    std::int32_t Total = 0; // rows that pass or fail
    double Percentage = 0;  // Pass / Total x 100, unrounded; 0 when nothing passes
};

struct TComplianceObj {
    ComplianceSubRecord Total; // iAll
    ComplianceSubRecord M1;    // iOne .. iFive
    ComplianceSubRecord M2;
    ComplianceSubRecord M3;
    ComplianceSubRecord M4;
    ComplianceSubRecord M5;
    // Set only by the audit file reader when a file was read completely.
    bool Loaded = false;
};

// One entry of the HCP type list: display text and the server's type identifier.
struct THCPTypeEntry {
    QString Text;
    int ID = 0;
};

// Whether a new audit object takes a number of the instance pool. Only the object
// that names new sessions needs one; an object that only reads takes none, so
// listing, summarising and syncing never rewrite the configuration file.
enum class TInstanceClaim { None, Take };

// The lines of [HCP Types] whose key is an integer, in file order: the list every
// position-based lookup of HCP types uses. Other lines (a bad pull, a hand edit)
// are left out, so reference data from the server never stops the program.
QStringList HCPTypeLines(const TIniFile &Ini);

class TAuditObj;
using TOnBackupStatusEvent = std::function<void(TAuditObj *Sender, const QString &Message)>;

// One audit in memory: header, a grid of MAXPAGES x OBSERVATIONSPERPAGE rows and the
// transaction log. Its HCP types come from the reference data it is given; it reads
// no configuration file. Row operations taking only Item act on row (ActivePage, Item).
// A page outside 1..MAXPAGES or an item outside 1..OBSERVATIONSPERPAGE is no row:
// setters change and log nothing, queries return false, 0, empty text or pfIncomplete.
class TAuditObj {
public:
    // ClearAll; with TInstanceClaim::Take then takes a number from the instance
    // pool (Instance() is -1 without one). Without reference data the HCP type
    // list holds only the prompt entry.
    explicit TAuditObj(TInstanceClaim Claim = TInstanceClaim::None);
    explicit TAuditObj(const TReferenceData &Data, TInstanceClaim Claim = TInstanceClaim::None);
    // Gives a taken instance number back; frees the log and the type list.
    virtual ~TAuditObj();
    TAuditObj(const TAuditObj &) = delete;
    TAuditObj &operator=(const TAuditObj &) = delete;

    // ---- lifecycle ---------------------------------------------------------
    // Back to a new, empty audit (keeps LastModified, FacilityName,
    // PatientCareName, Instance, OnBackup and the reference data); logs nothing.
    void ClearAll();
    // Rebuilds HCPTypes: the prompt entry, then the reference data's HCP types in order.
    void LoadHCPTypes();
    // Replaces the reference data and rebuilds HCPTypes from it.
    void SetReferenceData(const TReferenceData &Data);
    const TReferenceData &ReferenceData() const { return FReferenceData; }

    // ---- header --------------------------------------------------------------
    int ActivePage() const { return FActivePage; }
    const QString &SessionName() const { return FFileName; }
    double Time() const { return FTime; }
    double Date() const { return FDate; }
    int Auditor() const { return FAuditor; }
    int Facility() const { return FFacility; }
    const QString &FacilityName() const { return FFacilityName; }
    int PatientCareArea() const { return FPatientCareArea; }
    const QString &PatientCareName() const { return FPatientCareName; }
    const QString &Comment() const { return FComment; }
    double LastModified() const { return FLastModified; }
    double StartTime() const { return FStartTime; }
    TMomentMethod MomentMethod() const { return FMomentMethod; }
    int AutoStopDuration() const { return FAutoStopDuration; }
    bool Restored() const { return FRestored; }
    int ID() const { return FID; }
    int Instance() const { return FInstanceCount; }
    const QString &BackupMessage() const { return FBackupMessage; }

    // Store without validating and without logging.
    void SetActivePage(int Value) { FActivePage = Value; }
    void SetFileName(const QString &Value) { FFileName = Value; }
    void SetTime(double Value) { FTime = Value; }
    void SetDate(double Value) { FDate = Value; }
    void SetAuditor(int Value) { FAuditor = Value; }
    void SetFacility(int Value) { FFacility = Value; }
    void SetFacilityName(const QString &Value) { FFacilityName = Value; }
    void SetPatientCareArea(int Value) { FPatientCareArea = Value; }
    void SetPatientCareName(const QString &Value) { FPatientCareName = Value; }
    void SetMomentMethod(TMomentMethod Value) { FMomentMethod = Value; }
    void SetAutoStopDuration(int Value) { FAutoStopDuration = Value; }
    void SetRestored(bool Value) { FRestored = Value; }
    void SetID(int Value) { FID = Value; }
    void SetBackupMessage(const QString &Value) { FBackupMessage = Value; }
    // Only the audit file reader restores these two; no edit changes them.
    void SetLastModified(double Value) { FLastModified = Value; }
    void SetStartTime(double Value) { FStartTime = Value; }
    // Logs (aaComment, item 0, ActivePage, the new text), then stores it.
    void SetComment(const QString &Value);
    // Stores it without a log entry: a comment read from a file or set by the
    // demonstration fill is no edit by the auditor.
    void SetCommentUnlogged(const QString &Value) { FComment = Value; }

    const TOnBackupStatusEvent &OnBackup() const { return FOnBackupStatusEvent; }
    void SetOnBackup(TOnBackupStatusEvent Handler) { FOnBackupStatusEvent = std::move(Handler); }
    // Calls the OnBackup handler, when one is assigned, with this object and BackupMessage.
    virtual void OnBackupStatus();

    // ---- rows of the active page: changes (each logs, see the log table) ----
    void SetMomentState(int Item, int Moment, bool State); // Moment 1..5
    void SetWashState(int Item, TWashType WashType, bool State);
    void SetGloveState(int Item, bool State);
    void SetBraceletState(int Item, bool State);
    void SetRingState(int Item, bool State);
    void SetNailsState(int Item, bool State);
    void SetHCP(int Item, int Value);
    void SetHCPLetter(int Item, int Value);
    void SetNote(int Item, const QString &Note);
    void SetScratchpadNote(int Item, const QString &Text);
    // The row becomes all zero (HCPLetter 0 too), then is touched.
    void ResetObservation(int Item);
    // The row's LastModified := now; logs nothing.
    void UpdateLastModified(int Item);

    // ---- rows of the active page: queries ----------------------------------
    bool GetMomentState(int Item, int Moment) const;
    bool GetWashState(int Item, TWashType WashType) const;
    bool IsMissed(int Item) const;
    bool GloveSelected(int Item) const;
    bool BraceletSelected(int Item) const;
    bool RingSelected(int Item) const;
    bool NailSelected(int Item) const;
    bool MomentSelected(int Item) const;
    int GetHCP(int Item) const;
    int GetHCPLetter(int Item) const;
    QString GetNotes(int Item) const;
    bool HasNotes(int Item) const;
    QString GetScratchpadNote(int Item) const;

    // ---- rows with an explicit page (summary, file writer, sync conversion) --
    QString GetNotes(int Page, int Item) const;
    QString GetScratchpadNote(int Page, int Item) const;
    int GetHCPLetter(int Page, int Item) const;
    bool GetMissedState(int Page, int Item) const;

    // ---- whole rows, for the audit file and the demonstration audit ----------
    static bool InGrid(int Page, int Item);
    // The row, or an all-zero record when (Page, Item) is outside the grid.
    const TAuditRecord &GetRecord(int Page, int Item) const;
    // Replaces the row; false (and nothing changed) outside the grid. Logs nothing.
    bool SetRecord(int Page, int Item, const TAuditRecord &Record);

    // ---- audit-wide queries ------------------------------------------------
    bool DataOnPage(int Page) const;
    int CompletedObservations() const;
    static QString BoolToString(bool B);

    // ---- timers ------------------------------------------------------------
    // Now with the milliseconds dropped.
    static double OnTheSecondTime();
    void SetTimeStart(int Item);
    // Duration 0: TimerEnd := now, row not touched. Otherwise TimerEnd :=
    // TimerStart + Duration seconds and the row is touched.
    void SetTimeEnd(int Item, int Duration = 0);
    void ResetTimer(int Item);
    bool IsTimerRunning(int Item) const;
    bool IsTimerMomentSelected(int Item) const;
    double GetDuration(int Item) const; // days
    double GetTimerStartTime(int Item) const;
    double GetTimerEndTime(int Item) const;
    // Every running timer of every page ends now; logs nothing, touches nothing.
    void StopAllTimers();
    // A running timer older than AutoStopDuration (or MAXTIMERDURATION when that is
    // 0) ends at TimerStart + MAXTIMERDURATION seconds; logs nothing, touches nothing.
    void KillAbandonedTimers();
    // How the row's timer ended. Only a stop by hand is logged, so the log tells a
    // measured duration from one ended by the program (abandoned, or the audit stopped
    // while it ran), which is no measurement.
    enum class TTimerEnding { None, Running, ByHand, NotByHand };
    TTimerEnding TimerEnding(int Page, int Item) const;

    // ---- pass/fail and compliance ------------------------------------------
    TPassFailState CalcPassFail(int Page, int Item, TIndicator Indicator) const;
    TPassFailState CalcPassFail(int Item, TIndicator Indicator) const;
    TPassFailState GetPassFailState(int Item, TIndicator Indicator) const;
    TPassFailState GetPassFailState(int Page, int Item, TIndicator Indicator) const;
    // HCPID -1: every row; otherwise the rows whose group's type index is HCPID.
    TComplianceObj GetCompliance(int HCPID) const;

    // ---- HCP types and letters ---------------------------------------------
    // Entry 0 is the prompt "Select an HCP ..." with identifier 0.
    const std::vector<THCPTypeEntry> &HCPTypes() const { return FHCPTypes; }
    // The HCP of the first row of the group holding (Page, Item); 0 outside the grid.
    int GetHCPType(int Page, int Item) const;
    // The key at position Index (1 = first) of the reference data's HCP types; Index
    // itself when there is none.
    int ConvertToHCPTypeDBID(int Index) const;
    // The same over the "id=name" lines given.
    static int ConvertToHCPTypeDBID(int Index, const QStringList &hcpTypeLines);
    // Position 1..4 of the row within its group; 0 outside 1..16.
    static int LookupSubGroup(int Item);
    // Audit-wide group number 1..40.
    static int ConvertToGroup(int Page, int Item);
    // Letter of the group's first row minus 65 (0 for A); 0 outside the grid.
    int MapHCPLetter(int Page, int Item) const;
    // HCPLetter := 65 on every row; logs nothing.
    void SetInitialHCPNumbers();

    // ---- transaction log ---------------------------------------------------
    void AddTransaction(int Item, int Page, TAuditAction AuditAction, const QString &Value);
    TNList &Transactions() { return FTransactions; }
    const TNList &Transactions() const { return FTransactions; }

private:
    TAuditRecord *ActiveRow(int Item);
    const TAuditRecord *ActiveRow(int Item) const;
    const TAuditRecord *Row(int Page, int Item) const;
    void SetFlag(int Item, bool TAuditRecord::*Flag, TAuditAction Action, bool State);
    void Log(int Item, TAuditAction Action, const QString &Value);
    // The flag of moment 1..5, nullptr for any other number.
    static bool TAuditRecord::*MomentFlag(int Moment);

    std::array<std::array<TAuditRecord, OBSERVATIONSPERPAGE>, MAXPAGES> FAuditArray;
    bool FRestored = false;
    QString FFileName;
    int FActivePage = 1;
    QString FComment;
    double FLastModified = 0;
    int FPatientCareArea = -1;
    double FDate = 0;
    int FAuditor = -1;
    double FStartTime = 0;
    double FTime = 0;
    int FFacility = -1;
    TMomentMethod FMomentMethod = mmFour_Moments_Method;
    QString FFacilityName;
    QString FPatientCareName;
    int FAutoStopDuration = 0;
    TOnBackupStatusEvent FOnBackupStatusEvent;
    QString FBackupMessage;
    int FID = 0;
    int FInstanceCount = -1;
    TReferenceData FReferenceData;
    std::vector<THCPTypeEntry> FHCPTypes;
    TNList FTransactions;
};

} // namespace kivo
