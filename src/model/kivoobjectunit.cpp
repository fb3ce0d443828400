/*
 * Holds one hand hygiene audit in memory: a grid of pages and rows, header fields, HCP type list
 * and transaction log. Row setters and getters without a page argument work on FActivePage;
 * setters find the row, log the change and then store it, and do nothing outside the grid. Pages
 * and items count from 1, and Row is where they become array indexes. Compliance figures are not
 * stored but worked out from the row flags through CalcPassFail. Rows come in groups of four, and
 * the group's first row supplies the HCP type and letter for all four.
 */
#include "model/kivoobjectunit.h"

#include "foundation/instancepool.h"
#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/inifile.h"
#include "platform/numberformat.h"

namespace kivo {

namespace {
const QString HCPPrompt = QStringLiteral("Select an HCP ...");

// Whole milliseconds between two date-times, so that comparisons in seconds are
// not thrown off by the rounding of day fractions.
qint64 MSecsBetween(double from, double to) { return DaysToMSecs(to - from); }

// Integer division drops the position within the group: item 7 gives 6 / 4 * 4 + 1 = 5, the first
// row of 5 to 8. Item 0 would give 1, because division truncates toward zero, so callers check the
// grid first.
int FirstRowOfGroup(int Item)
{
    return (Item - 1) / 4 * 4 + 1;
}
} // namespace

// Keeps just the lines whose name is a whole number, since LoadHCPTypes and ConvertToHCPTypeDBID
// read that name as the ID and toInt would turn other text into 0.
QStringList HCPTypeLines(const TIniFile &Ini)
{
    QStringList lines = Ini.ReadSectionValues(cfg::HCPTypes);
    lines.removeIf([](const QString &line) {
        bool ok = false;
        LineName(line).trimmed().toInt(&ok);
        return !ok;
    });
    return lines;
}

// ---- lifecycle ---------------------------------------------------------------

TAuditObj::TAuditObj(TInstanceClaim Claim)
    : TAuditObj(TReferenceData(), Claim)
{
}

TAuditObj::TAuditObj(const TReferenceData &Data, TInstanceClaim Claim)
    : FReferenceData(Data)
{
    ClearAll();
    // Last, so that a constructor that throws never leaves a number taken.
    if (Claim == TInstanceClaim::Take)
        IncInstanceCount(FInstanceCount);
}

TAuditObj::~TAuditObj()
{
    // A negative number means none is held, so there is nothing to give back.
    if (FInstanceCount >= 0)
        DecInstanceCount(FInstanceCount);
}

// Also run by the constructor. The reference data, the backup event handler and the instance
// number survive it, so the object can be reused for a new audit.
void TAuditObj::ClearAll()
{
    for (auto &page : FAuditArray)
        page.fill(TAuditRecord{});
    // Must follow the fill, which overwrites each whole record and with it the letter.
    SetInitialHCPNumbers();
    FTransactions.Clear();
    FID = 0;
    FActivePage = 1;
    FFileName.clear();
    FComment.clear();
    FPatientCareArea = -1;
    FDate = 0;
    FTime = 0;
    FStartTime = Now();
    FAuditor = -1;
    FFacility = -1;
    FAutoStopDuration = 0;
    FMomentMethod = mmFour_Moments_Method;
    FBackupMessage.clear();
    FRestored = false;
    LoadHCPTypes();
}

void TAuditObj::LoadHCPTypes()
{
    FHCPTypes.clear();
    // The prompt takes index 0 with ID 0, so reference line n (from 0) sits at index n + 1.
    // ConvertToHCPTypeDBID relies on the same shift.
    FHCPTypes.push_back({HCPPrompt, 0});
    for (const QString &line : FReferenceData.HCPTypes)
        FHCPTypes.push_back({LineValue(line), LineName(line).trimmed().toInt()});
}

void TAuditObj::SetReferenceData(const TReferenceData &Data)
{
    FReferenceData = Data;
    LoadHCPTypes();
}

// ---- header --------------------------------------------------------------------

void TAuditObj::SetComment(const QString &Value)
{
    // Item 0 marks an entry that belongs to no row.
    AddTransaction(0, FActivePage, aaComment, Value);
    FComment = Value;
}

void TAuditObj::OnBackupStatus()
{
    if (FOnBackupStatusEvent)
        FOnBackupStatusEvent(this, FBackupMessage);
}

// ---- grid access ---------------------------------------------------------------

bool TAuditObj::InGrid(int Page, int Item)
{
    return Page >= 1 && Page <= MAXPAGES && Item >= 1 && Item <= OBSERVATIONSPERPAGE;
}

// Returns null outside the grid. The range check has to come before the casts, as page 0 would
// otherwise wrap to a huge unsigned index.
const TAuditRecord *TAuditObj::Row(int Page, int Item) const
{
    return InGrid(Page, Item) ? &FAuditArray[std::size_t(Page - 1)][std::size_t(Item - 1)] : nullptr;
}

const TAuditRecord *TAuditObj::ActiveRow(int Item) const
{
    return Row(FActivePage, Item);
}

TAuditRecord *TAuditObj::ActiveRow(int Item)
{
    // Casting const away is legal here because this overload runs only on a non-const object; it
    // saves a second copy of the range check.
    return const_cast<TAuditRecord *>(Row(FActivePage, Item));
}

const TAuditRecord &TAuditObj::GetRecord(int Page, int Item) const
{
    static const TAuditRecord empty;
    const TAuditRecord *r = Row(Page, Item);
    return r ? *r : empty;
}

// Stores the record as given: no transaction is logged and LastModified keeps the value in Record.
// Returns false, changing nothing, outside the grid.
bool TAuditObj::SetRecord(int Page, int Item, const TAuditRecord &Record)
{
    if (!InGrid(Page, Item))
        return false;
    FAuditArray[std::size_t(Page - 1)][std::size_t(Item - 1)] = Record;
    return true;
}

// ---- row changes ---------------------------------------------------------------

void TAuditObj::Log(int Item, TAuditAction Action, const QString &Value)
{
    AddTransaction(Item, FActivePage, Action, Value);
}

// Maps moments 1 to 5 to the record's flags; other numbers give null, which callers must test
// before using the result.
bool TAuditRecord::*TAuditObj::MomentFlag(int Moment)
{
    switch (Moment) {
    case 1: return &TAuditRecord::BefPat;
    case 2: return &TAuditRecord::BefAsp;
    case 3: return &TAuditRecord::AftBfl;
    case 4: return &TAuditRecord::AftPat;
    case 5: return &TAuditRecord::AftTps;
    default: return nullptr;
    }
}

void TAuditObj::UpdateLastModified(int Item)
{
    if (TAuditRecord *r = ActiveRow(Item))
        r->LastModified = Now();
}

// Shared path for the simple row flags. The row is checked before logging, so the log gets no
// entry for a row that does not exist.
void TAuditObj::SetFlag(int Item, bool TAuditRecord::*Flag, TAuditAction Action, bool State)
{
    TAuditRecord *r = ActiveRow(Item);
    if (!r)
        return;
    Log(Item, Action, BoolToStr(State));
    r->*Flag = State;
    UpdateLastModified(Item);
}

void TAuditObj::SetMomentState(int Item, int Moment, bool State)
{
    TAuditRecord *r = ActiveRow(Item);
    if (!r)
        return;
    if (bool TAuditRecord::*flag = MomentFlag(Moment)) {
        // Needs the five moment actions to be consecutive in TAuditAction, in the order of
        // MomentFlag: moment 3 logs aaBEFPAT + 2.
        Log(Item, TAuditAction(aaBEFPAT + Moment - 1), BoolToStr(State));
        r->*flag = State;
    }
    UpdateLastModified(Item);
}

void TAuditObj::SetWashState(int Item, TWashType WashType, bool State)
{
    TAuditRecord *r = ActiveRow(Item);
    if (!r)
        return;
    switch (WashType) {
    // Rub and Wash return at once because SetFlag has already logged and stamped the row. Neither
    // clears the other flag.
    case wtRub:
        SetFlag(Item, &TAuditRecord::Rub, aaRub, State);
        return;
    case wtWash:
        SetFlag(Item, &TAuditRecord::Wash, aaWash, State);
        return;
    // Missed has no flag of its own; it is the absence of both others. State is ignored, and both
    // flags are logged as false so that the log matches the row.
    case wtMissed:
        Log(Item, aaWash, BoolToStr(false));
        Log(Item, aaRub, BoolToStr(false));
        r->Wash = false;
        r->Rub = false;
        break;
    }
    UpdateLastModified(Item);
}

void TAuditObj::SetGloveState(int Item, bool State) { SetFlag(Item, &TAuditRecord::Gloves, aaGloves, State); }
void TAuditObj::SetBraceletState(int Item, bool State) { SetFlag(Item, &TAuditRecord::Bracelets, aaBracelets, State); }
void TAuditObj::SetRingState(int Item, bool State) { SetFlag(Item, &TAuditRecord::Rings, aaRings, State); }
void TAuditObj::SetNailsState(int Item, bool State) { SetFlag(Item, &TAuditRecord::Nails, aaNails, State); }

void TAuditObj::SetHCP(int Item, int Value)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaHCP, QString::number(Value));
        // Stored on the row given, but GetHCPType reads just the first row of a group: a value set
        // on item 6 does not count in GetCompliance, one set on item 5 counts for items 5 to 8.
        r->HCP = Value;
        UpdateLastModified(Item);
    }
}

void TAuditObj::SetHCPLetter(int Item, int Value)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaLetter, QString::number(Value));
        r->HCPLetter = Value;
    }
}

void TAuditObj::SetNote(int Item, const QString &Note)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaNote, Note);
        r->Notes = Note;
    }
}

void TAuditObj::SetScratchpadNote(int Item, const QString &Text)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaScratchpad, Text);
        r->Scratchpad = Text;
    }
}

void TAuditObj::ResetObservation(int Item)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaStartAudit, BoolToStr(false));
        *r = TAuditRecord{};
        // Has to come after the assignment, which wipes LastModified along with the rest of the
        // row.
        UpdateLastModified(Item);
    }
}

// ---- row queries -----------------------------------------------------------------

bool TAuditObj::GetMomentState(int Item, int Moment) const
{
    bool TAuditRecord::*flag = MomentFlag(Moment);
    // The null test comes first, so an unknown moment yields false and a null member pointer is
    // never applied.
    return flag && GetRecord(FActivePage, Item).*flag;
}

bool TAuditObj::GetWashState(int Item, TWashType WashType) const
{
    const TAuditRecord *r = ActiveRow(Item);
    if (!r)
        return false;
    // Each answer demands its exact combination, so a row with both Rub and Wash set gives false
    // for all three types, though CalcPassFail passes it.
    switch (WashType) {
    case wtMissed: return !r->Rub && !r->Wash;
    case wtRub: return r->Rub && !r->Wash;
    case wtWash: return r->Wash && !r->Rub;
    }
    return false;
}

bool TAuditObj::IsMissed(int Item) const { return GetMissedState(FActivePage, Item); }

bool TAuditObj::GloveSelected(int Item) const { return GetRecord(FActivePage, Item).Gloves; }
bool TAuditObj::BraceletSelected(int Item) const { return GetRecord(FActivePage, Item).Bracelets; }
bool TAuditObj::RingSelected(int Item) const { return GetRecord(FActivePage, Item).Rings; }
bool TAuditObj::NailSelected(int Item) const { return GetRecord(FActivePage, Item).Nails; }

bool TAuditObj::MomentSelected(int Item) const
{
    return CalcPassFail(Item, iAll) != pfIncomplete;
}

int TAuditObj::GetHCP(int Item) const { return GetRecord(FActivePage, Item).HCP; }
int TAuditObj::GetHCPLetter(int Item) const { return GetHCPLetter(FActivePage, Item); }
QString TAuditObj::GetNotes(int Item) const { return GetNotes(FActivePage, Item); }
bool TAuditObj::HasNotes(int Item) const { return !GetNotes(Item).isEmpty(); }
QString TAuditObj::GetScratchpadNote(int Item) const { return GetScratchpadNote(FActivePage, Item); }

QString TAuditObj::GetNotes(int Page, int Item) const { return GetRecord(Page, Item).Notes; }
QString TAuditObj::GetScratchpadNote(int Page, int Item) const { return GetRecord(Page, Item).Scratchpad; }
int TAuditObj::GetHCPLetter(int Page, int Item) const { return GetRecord(Page, Item).HCPLetter; }

bool TAuditObj::GetMissedState(int Page, int Item) const
{
    // Uses Row rather than GetRecord so that a position outside the grid is not reported as
    // missed. An untouched row inside it is, since moments are not looked at here.
    const TAuditRecord *r = Row(Page, Item);
    return r && !r->Rub && !r->Wash;
}

// ---- audit-wide queries ------------------------------------------------------------

bool TAuditObj::DataOnPage(int Page) const
{
    for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
        if (CalcPassFail(Page, item, iAll) != pfIncomplete)
            return true;
    return false;
}

int TAuditObj::CompletedObservations() const
{
    int count = 0;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            if (CalcPassFail(page, item, iAll) != pfIncomplete)
                ++count;
    return count;
}

QString TAuditObj::BoolToString(bool B) { return BoolToStr(B); }

// ---- timers ----------------------------------------------------------------------

double TAuditObj::OnTheSecondTime()
{
    // same form as every other date-time: whole days plus milliseconds of the day
    const TDayTime t = SplitDateTime(Now());
    // Integer division cuts the milliseconds to a full second: 12345678 becomes 12345000.
    return t.Day + double(t.MSecs / 1000 * 1000) / double(MSecsPerDay);
}

void TAuditObj::SetTimeStart(int Item)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaTimerStart, FloatToStr(Now()));
        r->TimerStart = OnTheSecondTime();
        // A start above 0 with an end of 0 is what marks a timer as running, so restarting must
        // clear the old end.
        r->TimerEnd = 0;
        UpdateLastModified(Item);
    }
}

void TAuditObj::SetTimeEnd(int Item, int Duration)
{
    TAuditRecord *r = ActiveRow(Item);
    if (!r)
        return;
    Log(Item, aaTimerStop, FloatToStr(Now()));
    // Duration is in seconds. 0 ends the timer at the present moment; 30 puts the end 30 seconds
    // after the start, whatever the time is now.
    if (Duration == 0) {
        r->TimerEnd = Now();
        return;
    }
    r->TimerEnd = r->TimerStart + Duration * OneSecond;
    UpdateLastModified(Item);
}

void TAuditObj::ResetTimer(int Item)
{
    if (TAuditRecord *r = ActiveRow(Item)) {
        Log(Item, aaTimerReset, BoolToStr(false));
        r->TimerStart = 0;
        r->TimerEnd = 0;
        UpdateLastModified(Item);
    }
}

bool TAuditObj::IsTimerRunning(int Item) const
{
    const TAuditRecord &r = GetRecord(FActivePage, Item);
    return r.TimerStart > 0 && r.TimerEnd == 0;
}

bool TAuditObj::IsTimerMomentSelected(int Item) const
{
    const TAuditRecord &r = GetRecord(FActivePage, Item);
    return r.BefPat || r.AftPat;
}

double TAuditObj::GetDuration(int Item) const
{
    const TAuditRecord &r = GetRecord(FActivePage, Item);
    // A fraction of a day, like the two times. While the timer runs the end is 0, so the result is
    // negative; check IsTimerRunning first.
    return r.TimerEnd - r.TimerStart;
}

double TAuditObj::GetTimerStartTime(int Item) const { return GetRecord(FActivePage, Item).TimerStart; }
double TAuditObj::GetTimerEndTime(int Item) const { return GetRecord(FActivePage, Item).TimerEnd; }

// Covers all pages, not just the active one, and gives every running timer the same end. No
// transaction is written.
void TAuditObj::StopAllTimers()
{
    const double now = Now();
    for (auto &page : FAuditArray)
        for (TAuditRecord &r : page)
            if (r.TimerStart > 0 && r.TimerEnd == 0)
                r.TimerEnd = now;
}

void TAuditObj::KillAbandonedTimers()
{
    // Widened to 64 bits before multiplying. A setting of 0 or less falls back to
    // MAXTIMERDURATION; 60 gives 60000 ms, and a timer at exactly the limit keeps running.
    const qint64 limitMSecs = qint64(FAutoStopDuration > 0 ? FAutoStopDuration : MAXTIMERDURATION) * 1000;
    const double now = OnTheSecondTime();
    for (auto &page : FAuditArray)
        for (TAuditRecord &r : page)
            if (r.TimerStart > 0 && r.TimerEnd == 0 && MSecsBetween(r.TimerStart, now) > limitMSecs)
                r.TimerEnd = r.TimerStart + MAXTIMERDURATION * OneSecond;
}

TAuditObj::TTimerEnding TAuditObj::TimerEnding(int Page, int Item) const
{
    const TAuditRecord *r = Row(Page, Item);
    if (!r || r->TimerStart <= 0)
        return TTimerEnding::None;
    if (r->TimerEnd <= 0)
        return TTimerEnding::Running;
    // The row stores only when a timer ended, not how, so the row's logged actions are replayed in
    // log order to find out.
    THandStopReader stop;
    for (const auto &t : FTransactions)
        if (t->Page() == Page && t->Item() == Item)
            stop.Add(t->Action());
    return stop.ByHand() ? TTimerEnding::ByHand : TTimerEnding::NotByHand;
}

// ---- pass/fail and compliance -------------------------------------------------------

TPassFailState TAuditObj::CalcPassFail(int Page, int Item, TIndicator Indicator) const
{
    const TAuditRecord *r = Row(Page, Item);
    if (!r)
        return pfIncomplete;
    // Without an observed moment the row is incomplete, whatever its Rub and Wash flags say, and
    // so stays out of the compliance totals.
    bool observed = false;
    switch (Indicator) {
    case iAll: observed = r->BefPat || r->BefAsp || r->AftBfl || r->AftPat || r->AftTps; break;
    case iOne: observed = r->BefPat; break;
    case iTwo: observed = r->BefAsp; break;
    case iThree: observed = r->AftBfl; break;
    case iFour: observed = r->AftPat; break;
    case iFive: observed = r->AftTps; break;
    }
    if (!observed)
        return pfIncomplete;
    return r->Rub || r->Wash ? pfPass : pfFail;
}

TPassFailState TAuditObj::CalcPassFail(int Item, TIndicator Indicator) const
{
    return CalcPassFail(FActivePage, Item, Indicator);
}

TPassFailState TAuditObj::GetPassFailState(int Item, TIndicator Indicator) const
{
    return CalcPassFail(Item, Indicator);
}

TPassFailState TAuditObj::GetPassFailState(int Page, int Item, TIndicator Indicator) const
{
    return CalcPassFail(Page, Item, Indicator);
}

TComplianceObj TAuditObj::GetCompliance(int HCPID) const
{
    TComplianceObj result;
    // Indexed by TIndicator, so the order must stay that of iAll to iFive.
    ComplianceSubRecord *tallies[] = {&result.Total, &result.M1, &result.M2, &result.M3, &result.M4, &result.M5};
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            // -1 takes in every row; otherwise the type of the row's group decides.
            if (HCPID != -1 && GetHCPType(page, item) != HCPID)
                continue;
            // A row with BefPat and AftPat set adds one to M1 and one to M4 but just one to Total,
            // so the moments can sum to more than Total.
            for (int i = iAll; i <= iFive; ++i) {
                const TPassFailState state = CalcPassFail(page, item, TIndicator(i));
                if (state == pfIncomplete)
                    continue;
                ++tallies[i]->Total;
                if (state == pfPass)
                    ++tallies[i]->Pass;
            }
        }
    // Skipping empty tallies avoids a division by zero. The percentage is not rounded: 1 of 8
    // gives 12.5.
    for (ComplianceSubRecord *t : tallies)
        if (t->Total > 0 && t->Pass > 0)
            t->Percentage = double(t->Pass) / double(t->Total) * 100.0;
    return result;
}

// ---- HCP types and letters --------------------------------------------------------

int TAuditObj::GetHCPType(int Page, int Item) const
{
    // Needed although GetRecord checks too: FirstRowOfGroup turns item 0 into row 1, which would
    // pass that check.
    if (!InGrid(Page, Item))
        return 0;
    return GetRecord(Page, FirstRowOfGroup(Item)).HCP;
}

int TAuditObj::ConvertToHCPTypeDBID(int Index) const
{
    return ConvertToHCPTypeDBID(Index, FReferenceData.HCPTypes);
}

int TAuditObj::ConvertToHCPTypeDBID(int Index, const QStringList &hcpTypeLines)
{
    // Index 0, the prompt, and indexes past the list come back unchanged. If the first line is
    // named 12, index 1 gives 12.
    if (Index < 1 || Index > hcpTypeLines.size())
        return Index;
    return LineName(hcpTypeLines[Index - 1]).trimmed().toInt();
}

int TAuditObj::LookupSubGroup(int Item)
{
    // Position within the group, 1 to 4: item 7 gives 6 % 4 + 1 = 3. Outside the page it is 0.
    return Item >= 1 && Item <= OBSERVATIONSPERPAGE ? (Item - 1) % 4 + 1 : 0;
}

int TAuditObj::ConvertToGroup(int Page, int Item)
{
    // 64-bit so that nonsense arguments cannot overflow
    return int(((qint64(Page) - 1) * OBSERVATIONSPERPAGE + Item - 1) / 4 + 1);
}

int TAuditObj::MapHCPLetter(int Page, int Item) const
{
    if (!InGrid(Page, Item))
        return 0;
    // Offset from the initial letter, so 0 means the letter is unchanged, and also a position
    // outside the grid.
    return GetRecord(Page, FirstRowOfGroup(Item)).HCPLetter - INITIALHCPLETTER;
}

void TAuditObj::SetInitialHCPNumbers()
{
    for (auto &page : FAuditArray)
        for (TAuditRecord &r : page)
            r.HCPLetter = INITIALHCPLETTER;
}

// ---- transaction log -------------------------------------------------------------

void TAuditObj::AddTransaction(int Item, int Page, TAuditAction AuditAction, const QString &Value)
{
    auto entry = std::make_unique<TAuditTransactionObj>();
    entry->SetAction(AuditAction);
    entry->SetSetting(Value);
    entry->SetItem(Item);
    entry->SetPage(Page);
    // The log takes ownership of the entry; entry is empty after this.
    FTransactions.Add(std::move(entry));
}

} // namespace kivo
