#pragma once
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace kivo {

// What a log entry records. The ordinals are stored in audit files and sent to the
// server: never reorder or renumber.
enum TAuditAction : std::uint8_t {
    aaStartAudit = 0,
    aaEndAudit = 1,
    aaHCP = 2,
    aaLetter = 3,
    aaBEFPAT = 4,
    aaBEFASP = 5,
    aaAFTBFL = 6,
    aaAFTPAT = 7,
    aaAFTTPS = 8,
    aaTimerStart = 9,
    aaTimerStop = 10,
    aaTimerReset = 11,
    aaRub = 12,
    aaWash = 13,
    aaRings = 14,
    aaGloves = 15,
    aaNails = 16,
    aaBracelets = 17,
    aaNote = 18,
    aaComment = 19,
    aaScratchpad = 20,
    aaSaveAudit = 21,
};
inline constexpr int AuditActionCount = 22;

// How one row's ended timer was ended, read from the row's log lines in log order. Only
// a stop by hand is logged; an end the program makes (an abandoned timer, stored as its
// start plus MAXTIMERDURATION seconds, or the audit stopped while it ran) is not, so the
// row's latest start, stop or reset tells a measured duration from none. The device's
// window, kivo-cli and the server's reports all read timers through this.
class THandStopReader {
public:
    // Whether a line with this action bears on it; callers may leave the others out.
    static bool Bears(int action) { return action == aaTimerStart || action == aaTimerStop || action == aaTimerReset; }
    void Add(int action)
    {
        if (Bears(action))
            FByHand = action == aaTimerStop;
    }
    bool ByHand() const { return FByHand; }

private:
    bool FByHand = false;
};

// One entry of an audit's transaction log.
class TAuditTransactionObj {
public:
    // A new entry stamped with the current time; the other fields zero or empty.
    TAuditTransactionObj();
    virtual ~TAuditTransactionObj() = default;

    TAuditAction Action() const { return FAction; }
    const QString &Setting() const { return FSetting; }
    double Time() const { return FTime; }
    int Page() const { return FPage; }
    int Item() const { return FItem; }

    void SetAction(TAuditAction value) { FAction = value; }
    void SetSetting(const QString &value) { FSetting = value; }
    void SetTime(double value) { FTime = value; }
    void SetPage(int value) { FPage = value; }
    void SetItem(int value) { FItem = value; }

private:
    TAuditAction FAction = aaStartAudit;
    int FItem = 0;
    int FPage = 0;
    QString FSetting;
    double FTime = 0;
};

// A list that owns its entries.
template <typename T>
class TObjectList {
public:
    TObjectList() = default;
    TObjectList(const TObjectList &) = delete;
    TObjectList &operator=(const TObjectList &) = delete;
    virtual ~TObjectList() = default;

    int Count() const { return int(FItems.size()); }
    // The entry at Index (0-based), or nullptr when Index is outside the list.
    T *GetObject(int Index) const
    {
        return Index >= 0 && Index < Count() ? FItems[std::size_t(Index)].get() : nullptr;
    }
    // Appends Item at the end and returns it; the list owns it from now on.
    T *Add(std::unique_ptr<T> Item)
    {
        FItems.push_back(std::move(Item));
        return FItems.back().get();
    }
    // Frees every entry and empties the list.
    void Clear() { FItems.clear(); }
    // Hands every entry over to the caller and empties the list (the form of Clear
    // that keeps the entries alive).
    std::vector<std::unique_ptr<T>> Extract()
    {
        std::vector<std::unique_ptr<T>> items;
        items.swap(FItems);
        return items;
    }

    auto begin() const { return FItems.cbegin(); }
    auto end() const { return FItems.cend(); }

private:
    std::vector<std::unique_ptr<T>> FItems;
};

// The transaction log of one audit.
class TNList : public TObjectList<TAuditTransactionObj> {};

} // namespace kivo
