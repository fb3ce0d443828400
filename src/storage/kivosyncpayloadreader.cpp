/*
 * Turns the lines of a sync payload back into an audit and refuses what does not fit the form
 * ConvertAuditToSync writes. The lines are first cut into sections, then TReader assigns the
 * sections to slots and reads header, rows, texts and log in that order: row times are solved from
 * header figures, and texts may only belong to rows already read. A refusal travels as a
 * TPayloadError up to ParseSyncPayload, which returns a fresh result holding just the message.
 * Times are matched at the 15 digits the payload carries.
 */
#include "storage/kivosyncpayloadreader.h"

#include "foundation/elapsedtimeunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "platform/inifile.h"
#include "platform/numberformat.h"
#include "storage/kivoauditfile.h"
#include "storage/kivosyncpayload.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <limits>
#include <vector>

namespace kivo {

namespace {

// A group is four consecutive rows, which gives the 40 groups named in the error texts.
constexpr int GroupCount = MAXPAGES * OBSERVATIONSPERPAGE / 4;
// Must equal the number of fields WriteRows puts into one [Data] value, the two fixed zeros
// included.
constexpr int DataFieldCount = 20;
// Far more lines than a note the audit file keeps; bounds what a hostile index costs.
constexpr int MaxNoteLines = 1000;
// Error texts show at most this much of the offending line.
constexpr qsizetype ShownLineLength = 120;

// Key and Value look into the caller's line, which outlives the reading.
struct TLine {
    // Counted from 1 over all lines, blank ones included, so that it matches the payload as a text
    // editor shows it.
    int Number = 0;
    QString Text;
    QStringView Key;   // before the first "="
    QStringView Value; // after it
};

// Head is the bracketed line itself, kept so that an error about the whole section can name a
// line. Keys stay in payload order, which ReadTransactions relies on.
struct TSection {
    TLine Head;
    QString Name;
    std::vector<TLine> Keys;
};

// Raised inside the reader only; ParseSyncPayload turns it into the result's error.
struct TPayloadError {
    QString Text;
};

// Always throws. The noreturn mark lets a function such as HCPTypeIndex end in this call without a
// return value.
[[noreturn]] void Fail(const TLine &line, const QString &problem)
{
    const QString shown = line.Text.size() > ShownLineLength ? line.Text.left(ShownLineLength) + QStringLiteral("...") : line.Text;
    // All three texts go into one arg call, which replaces the markers in a single pass. With
    // chained calls, a "%2" inside the quoted line would itself be taken for a marker.
    throw TPayloadError{QStringLiteral("line %1 \"%2\": %3").arg(QString::number(line.Number), shown, problem)};
}

bool SameName(QStringView a, QStringView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QString Quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

int ReadInt(const TLine &line, QStringView text, const QString &what)
{
    bool ok = false;
    // A number outside the int range, such as 2147483648, fails here just like text that is no
    // number.
    const int value = text.toInt(&ok);
    if (!ok)
        Fail(line, what + QStringLiteral(" is ") + Quoted(text.toString()) + QStringLiteral(", not a whole number"));
    return value;
}

bool ReadBool(const TLine &line, QStringView text, const QString &what)
{
    // Only the exact texts "1" and "0" count; "True", "01" or an empty field is refused.
    if (text == QLatin1String("1"))
        return true;
    if (text != QLatin1String("0"))
        Fail(line, what + QStringLiteral(" is ") + Quoted(text.toString()) + QStringLiteral(", not 0 or 1"));
    return false;
}

// More significant digits than the 15 a written number carries.
bool BeyondFifteenDigits(QStringView text)
{
    int digits = 0;
    bool leading = true;
    for (const QChar c : text) {
        // Digits of the exponent say nothing about precision and are not counted.
        if (c == QLatin1Char('e') || c == QLatin1Char('E'))
            break;
        // Sign, decimal point and leading zeros are skipped, but zeros after the first other digit
        // count: "-0.00120E5" has three digits.
        if (!c.isDigit() || (leading && c == QLatin1Char('0')))
            continue;
        leading = false;
        ++digits;
    }
    return digits > 15;
}

double ReadNumber(const TLine &line, QStringView text, const QString &what)
{
    double value = 0;
    // The second conversion runs only for texts that are too long, and overwrites value with the
    // shortened number. "45000.1234567890123" has 18 digits, so it is read, written by FloatToStr
    // and read again.
    const QString written = text.toString();
    // Held at the 15 digits the payload carries, so that it writes back as it was read
    // (a text of at most 15 digits already reads as such a number).
    if (!TryStrToFloat(written, value) || (BeyondFifteenDigits(text) && !TryStrToFloat(FloatToStr(value), value)))
        Fail(line, what + QStringLiteral(" is ") + Quoted(written) + QStringLiteral(", not a number"));
    return value;
}

// The 15 significant digits FloatToStr writes, as plain characters: two numbers write
// the same text exactly when these are equal.
std::string FifteenDigits(double value)
{
    char buffer[40];
    if (value == 0)
        value = 0; // -0 writes as "0" too
    // Scientific form with 14 decimals gives one digit before the point and 14 after it: 45000.5
    // becomes "4.50005000000000e+04". The longest such text, with sign and a three-digit exponent,
    // fits the buffer easily.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14).ptr;
    return std::string(buffer, end);
}

// "group:position" (as ConvertToGroup and LookupSubGroup give them) back to the row.
bool RowOfKey(QStringView key, int &page, int &item)
{
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    bool groupOk = false;
    bool positionOk = false;
    // Without a colon both flags stay false, so the test below refuses the key.
    const int group = colon < 0 ? 0 : key.left(colon).toInt(&groupOk);
    const int position = colon < 0 ? 0 : key.mid(colon + 1).toInt(&positionOk);
    if (!groupOk || !positionOk || group < 1 || group > GroupCount || position < 1 || position > 4)
        return false;
    // For "7:3" the index is 6 * 4 + 2 = 26, and with 16 rows to a page that is page 2, item 11.
    const int index = (group - 1) * 4 + position - 1;
    page = index / OBSERVATIONSPERPAGE + 1;
    item = index % OBSERVATIONSPERPAGE + 1;
    return true;
}

// Zero-based position in FRowLines, which is not range-checked there: page and item must have come
// out of a successful RowOfKey.
int RowIndex(int page, int item) { return (page - 1) * OBSERVATIONSPERPAGE + item - 1; }

// The writer sends date + (now - t); the t for which that is `written` again. The
// subtractions can be an ulp or two off, so the neighbours are tried as well. False
// when no double fits (figures that do not belong to this date and sync time).
bool SolveTime(double date, double now, double written, double &solved)
{
    const std::string target = FifteenDigits(written);
    // The writer's formula turned round. With date 45000, now 45010.5 and written 45000.25, the
    // solved time is 45010.25, and date + (now - 45010.25) gives 45000.25 again.
    double up = now - (written - date);
    double down = up;
    // The first step tests the computed value itself, the next seven move one representable double
    // further up and down each time. The finite test ends the search at once when the inputs have
    // overflowed.
    for (int step = 0; step < 8 && std::isfinite(up); ++step) {
        if (FifteenDigits(date + (now - up)) == target) {
            solved = up;
            return true;
        }
        if (FifteenDigits(date + (now - down)) == target) {
            solved = down;
            return true;
        }
        up = std::nextafter(up, std::numeric_limits<double>::infinity());
        down = std::nextafter(down, -std::numeric_limits<double>::infinity());
    }
    return false;
}

// The duration in days of an elapsed-time text, only in a form ElapsedTimeShortFormat
// writes ("05 m 12 s", "01 h ", " 07 s"...), so that it writes back the same.
bool ReadElapsed(const QString &text, double &days)
{
    static const QRegularExpression Blanks(QStringLiteral(" +"));
    // Skipping empty parts takes care of leading and trailing blanks, so " 07 s" yields "07" and
    // "s".
    const QStringList parts = text.split(Blanks, Qt::SkipEmptyParts);
    // Numbers and units must come in pairs; an odd count means that one of them is missing.
    if (parts.size() % 2 != 0)
        return false;
    qint64 seconds = 0;
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        bool ok = false;
        const qint64 number = parts[i].toLongLong(&ok);
        // The length limit keeps the product in range: 9999999999 * 86400 is still far below the
        // limit of qint64.
        if (!ok || number < 0 || parts[i].size() > 10)
            return false;
        const QString &unit = parts[i + 1];
        const qint64 factor = unit == QLatin1String("d") ? 86400
                              : unit == QLatin1String("h") ? 3600
                              : unit == QLatin1String("m") ? 60
                              : unit == QLatin1String("s") ? 1 : 0;
        if (factor == 0)
            return false;
        seconds += number * factor;
    }
    days = double(seconds) / 86400.0;
    // Formatting the sum again rejects texts that parse but are not in the writer's form, such as
    // units in another order. "05 m 12 s" is 312 seconds and has to come out as the same text.
    return ElapsedTimeShortFormat(days, false).trimmed() == text.trimmed();
}

// Position of the server's type id in the reference list (1 = first), as
// ConvertToHCPTypeDBID maps back; past the list's end the writer sends the position.
int HCPTypeIndex(const TLine &line, int id, const std::vector<int> &hcpTypeIds)
{
    // ReadRows handles 0 and negative ids before calling, so only positive ids arrive here.
    for (size_t i = 0; i < hcpTypeIds.size(); ++i)
        if (hcpTypeIds[i] == id)
            return int(i + 1);
    // With 14 types in the list, an unmatched id 20 is returned as position 20, while an unmatched
    // id 5 is an error: a position inside the list would have been sent as the id found there.
    if (id > int(hcpTypeIds.size()))
        return id;
    Fail(line, QStringLiteral("field 1: HCP type %1 is not in the reference data").arg(id));
}

// One key per line numbered from 0, a missing number an empty line; empty lines at
// the end are not carried, so none are made up.
QString JoinLines(const TSection &section)
{
    QStringList lines;
    QSet<int> seen;
    for (const TLine &line : section.Keys) {
        bool ok = false;
        const int index = line.Key.toInt(&ok);
        if (!ok || index < 0 || index >= MaxNoteLines)
            Fail(line, QStringLiteral("the key is not a line number 0..%1").arg(MaxNoteLines - 1));
        // RefuseRepeatedKeys compares keys as text, so "1" and "01" pass it as different keys.
        // Here they are the same line number.
        if (seen.contains(index))
            Fail(line, QStringLiteral("line number %1 is given twice").arg(index));
        seen.insert(index);
        // Fills the gaps as well as the line itself: keys 0 and 2 produce three lines, the middle
        // one empty. Keys may come in any order, because the list only grows when the index lies
        // beyond its end.
        while (lines.size() <= index)
            lines << QString();
        lines[index] = line.Value.toString();
    }
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines.join(QStringLiteral("\r\n"));
}

// The earliest second occurrence of a name among names (letter case aside), or -1.
// Sorted rather than compared pair by pair or hashed: a payload has hundreds of
// short keys and sections, and is read on every push.
int FirstRepeat(const std::vector<QStringView> &names)
{
    // Positions are sorted instead of the names, so the result still points into the caller's
    // order.
    std::vector<int> order(names.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = names[size_t(a)].compare(names[size_t(b)], Qt::CaseInsensitive);
        // Equal names are ordered by position, which makes every entry after the first of a run a
        // later occurrence.
        return c < 0 || (c == 0 && a < b);
    });
    int repeated = -1;
    // The smallest such position wins. For A, B, b, a the sorted positions are 0, 3, 1, 2; the
    // repeats are 3 and 2, and 2 is returned.
    for (size_t i = 1; i < order.size(); ++i)
        if (SameName(names[size_t(order[i])], names[size_t(order[i - 1])]) && (repeated < 0 || order[i] < repeated))
            repeated = order[i];
    return repeated;
}

void RefuseRepeatedKeys(const TSection &section)
{
    std::vector<QStringView> keys;
    keys.reserve(section.Keys.size());
    for (const TLine &line : section.Keys)
        keys.push_back(line.Key);
    const int repeated = FirstRepeat(keys);
    // Blames the second occurrence, the line at which the payload stops being unique.
    if (repeated >= 0)
        Fail(section.Keys[size_t(repeated)], QStringLiteral("the key is given twice in [") + section.Name + QLatin1Char(']'));
}

void RefuseRepeatedSections(const std::vector<TSection> &sections)
{
    std::vector<QStringView> names;
    names.reserve(sections.size());
    for (const TSection &s : sections)
        names.push_back(s.Name);
    const int repeated = FirstRepeat(names);
    if (repeated < 0)
        return;
    // Runs from the start, so the first match is the earlier section, whose line number goes into
    // the message. Fail throws and thereby ends the loop.
    for (const TSection &s : sections)
        if (SameName(s.Name, sections[size_t(repeated)].Name))
            Fail(sections[size_t(repeated)].Head,
                 QStringLiteral("the section was already given at line %1").arg(s.Head.Number));
}

std::vector<TSection> SplitSections(const QStringList &lines)
{
    std::vector<TSection> sections;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The line number comes from the position in the list, so skipped blank lines still count.
        TLine line{int(i + 1), lines[i], {}, {}};
        if (QStringView(line.Text).trimmed().isEmpty())
            continue;
        if (!IsCp1252(line.Text))
            Fail(line, QStringLiteral("it holds a character outside Windows-1252, which no device writes"));
        if (line.Text.startsWith(QLatin1Char('[')) && line.Text.endsWith(QLatin1Char(']'))) {
            const QString name = line.Text.mid(1, line.Text.size() - 2);
            // A section's keys are complete only when the next head appears; the last section is
            // checked after the loop.
            if (!sections.empty())
                RefuseRepeatedKeys(sections.back());
            sections.push_back({line, name, {}});
            continue;
        }
        if (sections.empty())
            Fail(line, QStringLiteral("a key before the first section"));
        const qsizetype eq = line.Text.indexOf(QLatin1Char('='));
        // Refuses a line without "=" as well as one with nothing in front of it. Only the first
        // "=" separates, so "Comment=a=b" has the value "a=b".
        if (eq <= 0)
            Fail(line, QStringLiteral("neither a section nor key=value"));
        // Taken from the caller's list and not from line.Text, because line itself is moved into
        // the section two statements later.
        line.Key = QStringView(lines[i]).left(eq);
        line.Value = QStringView(lines[i]).mid(eq + 1);
        sections.back().Keys.push_back(std::move(line));
    }
    if (!sections.empty())
        RefuseRepeatedKeys(sections.back());
    RefuseRepeatedSections(sections);
    return sections;
}

// Reads one payload into one audit. It serves a single Run, which hands the finished audit over to
// the result. The members holding pointers to lines and sections all point into FSections.
class TReader {
public:
    // SplitSections already runs in the initializer list and can throw, so the construction has to
    // happen inside the try block of ParseSyncPayload.
    TReader(const QStringList &lines, const TReferenceData &reference, TParsedSyncPayload &result)
        : FReference(reference), FResult(result), FSections(SplitSections(lines)), FAudit(std::make_unique<TAuditObj>(reference))
    {
        FHCPTypeIds.reserve(size_t(reference.HCPTypes.size()));
        // The id stands before the "=" of each reference line. An entry without a readable number
        // becomes 0, which matches no row because id 0 is handled before the lookup.
        for (const QString &type : reference.HCPTypes)
            FHCPTypeIds.push_back(LineName(type).trimmed().toInt());
    }

    void Run()
    {
        // The order matters. ReadHeader supplies the date and sync time that ReadRows solves with,
        // and empties the log that ReadTransactions fills; ReadRows records the rows that
        // ReadTexts checks against.
        Classify();
        if (!FHeader)
            throw TPayloadError{QStringLiteral("no [Header] section")};
        FAudit->SetMomentMethod(FReference.MomentMethod);
        ReadHeader();
        ReadSync();
        ReadRows();
        ReadTexts();
        ReadTransactions();
        if (FHCPTypes)
            for (const TLine &line : FHCPTypes->Keys)
                FResult.HCPTypes << line.Text;
        // Reached only when nothing was refused, so the result never receives a half-read audit.
        FResult.Audit = std::move(FAudit);
    }

private:
    void Classify()
    {
        for (const TSection &s : FSections) {
            // Points at the member to fill. SplitSections has already refused repeated names, so
            // no slot is set twice.
            const TSection **slot = SameName(s.Name, syncfile::Data)          ? &FData
                                    : SameName(s.Name, syncfile::Transaction) ? &FTransactions
                                    : SameName(s.Name, syncfile::Sync)        ? &FSync
                                    : SameName(s.Name, syncfile::Header)      ? &FHeader
                                    : SameName(s.Name, cfg::HCPTypes)   ? &FHCPTypes
                                                                                      : nullptr;
            if (slot)
                *slot = &s;
            else if (s.Name.startsWith(syncfile::NotesPrefix, Qt::CaseInsensitive)
                     || s.Name.startsWith(syncfile::ScratchPadPrefix, Qt::CaseInsensitive))
                FTexts.push_back(&s);
            else
                Fail(s.Head, QStringLiteral("not a section of a sync payload"));
        }
    }

    // Returns null only for an optional key. With required set, a missing key ends in Fail, which
    // is why callers use that result without a test.
    const TLine *HeaderKey(const QString &key, bool required) const
    {
        for (const TLine &line : FHeader->Keys)
            if (SameName(line.Key, key))
                return &line;
        if (required)
            Fail(FHeader->Head, QStringLiteral("[Header] has no ") + Quoted(key) + QStringLiteral(" key"));
        return nullptr;
    }

    void ReadHeader()
    {
        // Has to list the keys WriteHeader writes: a key added there is refused here until it is
        // added to this list too.
        static const QStringList Known = {
            QStringLiteral("OS"),      QStringLiteral("Version"),    QStringLiteral("ID"),
            QStringLiteral("Name"),    QStringLiteral("Comment"),    QStringLiteral("PCA"),
            QStringLiteral("ObserverID"), QStringLiteral("Created"), QStringLiteral("PCAName"),
            QStringLiteral("Facility"), QStringLiteral("Compliance"), QStringLiteral("Pass"),
            QStringLiteral("Sync Time"), QStringLiteral("Total"),     QStringLiteral("Elapsed Time")};
        for (const TLine &line : FHeader->Keys)
            if (!Known.contains(line.Key, Qt::CaseInsensitive))
                Fail(line, QStringLiteral("not a key of [Header]"));
        // These two must be present, but their values are not used.
        HeaderKey(QStringLiteral("OS"), true);
        HeaderKey(QStringLiteral("Version"), true);

        // Name, Comment, PCAName and Facility may be absent, because an empty text writes no key.
        if (const TLine *name = HeaderKey(QStringLiteral("Name"), false)) {
            const QString problem = SessionNameProblem(name->Value.toString());
            if (!problem.isEmpty())
                Fail(*name, problem);
            FAudit->SetFileName(name->Value.toString());
        }
        // The model logs a comment change; this one is no edit, and the log is read below.
        if (const TLine *comment = HeaderKey(QStringLiteral("Comment"), false))
            FAudit->SetComment(comment->Value.toString());
        FAudit->Transactions().Clear();
        if (const TLine *area = HeaderKey(QStringLiteral("PCAName"), false))
            FAudit->SetPatientCareName(area->Value.toString());
        if (const TLine *facility = HeaderKey(QStringLiteral("Facility"), false))
            FAudit->SetFacilityName(facility->Value.toString());

        const auto integer = [this](const char *key) {
            const TLine *line = HeaderKey(QLatin1String(key), true);
            return ReadInt(*line, line->Value, QLatin1String(key));
        };
        FAudit->SetID(integer("ID"));
        FAudit->SetPatientCareArea(integer("PCA"));
        FAudit->SetAuditor(integer("ObserverID"));
        FResult.Pass = integer("Pass");
        FResult.Total = integer("Total");
        const TLine *compliance = HeaderKey(QStringLiteral("Compliance"), true);
        FResult.Compliance = ReadNumber(*compliance, compliance->Value, QStringLiteral("Compliance"));

        // Only the sum of date and time is sent: whole days and the time of day.
        const TLine *created = HeaderKey(QStringLiteral("Created"), true);
        const double createdAt = ReadNumber(*created, created->Value, QStringLiteral("Created"));
        // A value of 45000.75 gives the date 45000 and the time 0.75. The date has to be set
        // before ReadRows, which solves the row times with it.
        FAudit->SetDate(std::floor(createdAt));
        FAudit->SetTime(createdAt - std::floor(createdAt));

        const TLine *syncTime = HeaderKey(QStringLiteral("Sync Time"), true);
        FResult.SyncTime = ReadNumber(*syncTime, syncTime->Value, QStringLiteral("Sync Time"));

        // The line is kept as a member so that StartFromElapsed can still name it in an error.
        FElapsed = HeaderKey(QStringLiteral("Elapsed Time"), true);
        if (!ReadElapsed(FElapsed->Value.toString(), FElapsedDays))
            Fail(*FElapsed, QStringLiteral("not an elapsed time such as \"05 m 12 s\", \"03 h 20 m\" or \"02 d 04 h\""));
    }

    // Without rows the elapsed time is all there is of the session start.
    void StartFromElapsed()
    {
        const double start = FResult.SyncTime - FElapsedDays;
        // Checks the start by the subtraction that gives the elapsed time. Next to a large sync
        // time a short duration can be lost to rounding, and then the formatted texts differ.
        if (ElapsedTimeShortFormat(FResult.SyncTime - start, false) != ElapsedTimeShortFormat(FElapsedDays, false))
            Fail(*FElapsed, QStringLiteral("the elapsed time does not fit the sync time"));
        FAudit->SetStartTime(start);
    }

    void ReadSync()
    {
        // The writer adds [Sync] only for the standalone method, so without it the result keeps
        // its initial method, address and format.
        if (!FSync)
            return;
        FResult.SyncMethod = smStandalone;
        bool format = false;
        for (const TLine &line : FSync->Keys) {
            if (SameName(line.Key, QStringLiteral("Email"))) {
                FResult.Email = line.Value.toString();
            } else if (SameName(line.Key, QStringLiteral("FileFormat"))) {
                const int value = ReadInt(line, line.Value, QStringLiteral("FileFormat"));
                // Checked before the cast below, so that only a listed format becomes an enum
                // value.
                if (value < mfTalvenor || value > mfJustCleanYourHands)
                    Fail(line, QStringLiteral("FileFormat is %1, not 0, 1 or 2").arg(value));
                FResult.FileFormat = TkivoOutputFileFormats(value);
                format = true;
            } else {
                Fail(line, QStringLiteral("not a key of [Sync]"));
            }
        }
        // Email may be missing, but the format may not.
        if (!format)
            Fail(FSync->Head, QStringLiteral("[Sync] has no \"FileFormat\" key"));
    }

    void ReadRows()
    {
        if (!FData || FData->Keys.empty()) {
            StartFromElapsed();
            return;
        }
        // What the rows of one group have in common. Line is null until a row of the group has
        // been read, and later serves to name that row in an error.
        struct TGroup {
            const TLine *Line = nullptr;
            int HCP = 0;
            int Letter = 0;
        };
        std::array<TGroup, GroupCount> groups{};
        bool sessionRead = false;
        for (const TLine &line : FData->Keys) {
            int page = 0;
            int item = 0;
            if (!RowOfKey(line.Key, page, item))
                Fail(line, QStringLiteral("the key is no row \"group:position\" (1..40:1..4)"));
            // "1:1" and "01:1" are different keys but the same row, so the check for repeated keys
            // does not cover this.
            if (const TLine *earlier = FRowLines[RowIndex(page, item)])
                Fail(line, QStringLiteral("the row was already given at line %1").arg(earlier->Number));
            FRowLines[RowIndex(page, item)] = &line;
            if (!line.Value.endsWith(QLatin1Char(AUDITDELIMITER)))
                Fail(line, QStringLiteral("the value does not end with \"|\""));
            // The closing delimiter is cut off first, since splitting would otherwise yield an
            // empty field number 21.
            const QList<QStringView> f = line.Value.chopped(1).split(QLatin1Char(AUDITDELIMITER));
            if (f.size() != DataFieldCount)
                Fail(line, QStringLiteral("%1 fields, not %2").arg(f.size()).arg(DataFieldCount));

            // Starts from the row as it stands in the audit, so members the payload line does not
            // carry keep their values. Type and letter are not set on it in this loop; they wait
            // in groups.
            TAuditRecord r = FAudit->GetRecord(page, item);
            const int id = ReadInt(line, f[0], QStringLiteral("field 1 (HCP type)"));
            if (id < 0)
                Fail(line, QStringLiteral("field 1: HCP type %1 is not an id").arg(id));
            // 0: the group has no HCP type chosen
            const int hcp = id == 0 ? 0 : HCPTypeIndex(line, id, FHCPTypeIds);
            const int letterNumber = ReadInt(line, f[1], QStringLiteral("field 2 (HCP letter)"));
            // Keeps the addition below from running past the largest int.
            if (letterNumber > std::numeric_limits<int>::max() - INITIALHCPLETTER)
                Fail(line, QStringLiteral("field 2 (HCP letter) is out of range"));
            const int letter = letterNumber + INITIALHCPLETTER;
            r.BefPat = ReadBool(line, f[2], QStringLiteral("field 3 (before patient contact)"));
            r.TimerStart = ReadNumber(line, f[3], QStringLiteral("field 4 (timer start)"));
            r.TimerEnd = ReadNumber(line, f[4], QStringLiteral("field 5 (timer end)"));
            r.BefAsp = ReadBool(line, f[5], QStringLiteral("field 6 (before aseptic procedure)"));
            r.AftPat = ReadBool(line, f[6], QStringLiteral("field 7 (after patient contact)"));
            if (f[7] != QLatin1String("0") || f[8] != QLatin1String("0"))
                Fail(line, QStringLiteral("fields 8 and 9 are reserved and always 0"));
            r.AftBfl = ReadBool(line, f[9], QStringLiteral("field 10 (after body fluid exposure)"));
            r.AftTps = ReadBool(line, f[10], QStringLiteral("field 11 (after touching patient surroundings)"));
            r.Rub = ReadBool(line, f[11], QStringLiteral("field 12 (rub)"));
            r.Wash = ReadBool(line, f[12], QStringLiteral("field 13 (wash)"));
            // Not stored in the row, only compared with rub and wash: it must be 1 exactly when
            // both are 0.
            const bool missed = ReadBool(line, f[13], QStringLiteral("field 14 (missed)"));
            r.Gloves = ReadBool(line, f[14], QStringLiteral("field 15 (gloves)"));
            r.Nails = ReadBool(line, f[15], QStringLiteral("field 16 (nails)"));
            r.Bracelets = ReadBool(line, f[16], QStringLiteral("field 17 (bracelets)"));
            r.Rings = ReadBool(line, f[17], QStringLiteral("field 18 (rings)"));
            const double session = ReadNumber(line, f[18], QStringLiteral("field 19 (session time)"));
            const double modified = ReadNumber(line, f[19], QStringLiteral("field 20 (row time)"));
            if (missed != (!r.Rub && !r.Wash))
                Fail(line, QStringLiteral("field 14 (missed) contradicts fields 12 and 13 (rub, wash)"));
            // The sync time takes the place of the clock reading used for this row. The writer
            // takes it after the rows, so the solved time can lie slightly later than the
            // original.
            if (!SolveTime(FAudit->Date(), FResult.SyncTime, modified, r.LastModified))
                Fail(line, QStringLiteral("field 20 (row time) does not fit Created and Sync Time"));
            // Later rows were written a moment later on a running clock: the first decides.
            if (!sessionRead) {
                double start = 0;
                if (!SolveTime(FAudit->Date(), FResult.SyncTime, session, start))
                    Fail(line, QStringLiteral("field 19 (session time) does not fit Created and Sync Time"));
                FAudit->SetStartTime(start);
                sessionRead = true;
            }
            // Stored before the next test, because GetPassFailState judges the row held by the
            // audit and not this copy.
            FAudit->SetRecord(page, item, r);
            if (FAudit->GetPassFailState(page, item, iAll) == pfIncomplete)
                Fail(line, QStringLiteral("no moment is set: an incomplete row is never sent"));

            TGroup &group = groups[TAuditObj::ConvertToGroup(page, item) - 1];
            // All rows sent for a group repeat its type and letter, so a difference means that the
            // payload contradicts itself.
            if (group.Line && (group.HCP != hcp || group.Letter != letter))
                Fail(line, QStringLiteral("HCP type or letter differ from line %1 of the same group").arg(group.Line->Number));
            group = {&line, hcp, letter};
        }
        // Type and letter belong to the group's first row, sent or not.
        for (int g = 0; g < GroupCount; ++g)
            if (groups[g].Line) {
                // For g = 6 the index is 24, which gives page 2, item 9: the first row of group 7.
                const int page = g * 4 / OBSERVATIONSPERPAGE + 1;
                const int item = g * 4 % OBSERVATIONSPERPAGE + 1;
                // Read again from the audit, because this row may have had a line of its own whose
                // values must survive.
                TAuditRecord first = FAudit->GetRecord(page, item);
                first.HCP = groups[g].HCP;
                first.HCPLetter = groups[g].Letter;
                FAudit->SetRecord(page, item, first);
            }
    }

    void ReadTexts()
    {
        for (const TSection *s : FTexts) {
            const bool notes = s->Name.startsWith(syncfile::NotesPrefix, Qt::CaseInsensitive);
            // Takes what follows the first colon, so "Notes:7:3" leaves "7:3".
            const QString key = s->Name.mid(s->Name.indexOf(QLatin1Char(':')) + 1);
            int page = 0;
            int item = 0;
            if (!RowOfKey(key, page, item))
                Fail(s->Head, QStringLiteral("no row \"group:position\" (1..40:1..4) after the colon"));
            if (!FRowLines[RowIndex(page, item)])
                Fail(s->Head, QStringLiteral("the row is not in [Data]"));
            if (!notes && TAuditObj::LookupSubGroup(item) != 1)
                Fail(s->Head, QStringLiteral("a scratchpad belongs to the first row of a group (\":1\")"));
            // The row is fetched anew for each section, so a note and a scratchpad of the same row
            // do not overwrite each other.
            TAuditRecord r = FAudit->GetRecord(page, item);
            (notes ? r.Notes : r.Scratchpad) = JoinLines(*s);
            FAudit->SetRecord(page, item, r);
        }
    }

    void ReadTransactions()
    {
        if (!FTransactions)
            return;
        int index = 0;
        for (const TLine &line : FTransactions->Keys) {
            // Compared as text, so a gap, a different order and a form such as "01" are all
            // refused.
            if (line.Key != QString::number(index))
                Fail(line, QStringLiteral("expected key %1: the log is numbered from 0 in order").arg(index));
            ++index;
            // page|item|action|setting|time|, where the setting may itself hold "|"
            const QStringView v = line.Value;
            // Three delimiters are sought from the left and two from the right; whatever lies
            // between is the setting. In "2|11|3|a|b|45000.5|" they stand at 1, 4 and 6, then at
            // 10 and 18, which leaves "a|b".
            const qsizetype first = v.indexOf(QLatin1Char(AUDITDELIMITER));
            const qsizetype second = first < 0 ? -1 : v.indexOf(QLatin1Char(AUDITDELIMITER), first + 1);
            const qsizetype third = second < 0 ? -1 : v.indexOf(QLatin1Char(AUDITDELIMITER), second + 1);
            const qsizetype last = v.size() - 1;
            // The guard matters for a value of at most one character: a start position of -1 would
            // mean the last character to lastIndexOf.
            const qsizetype beforeLast = last < 1 ? -1 : v.lastIndexOf(QLatin1Char(AUDITDELIMITER), last - 1);
            if (third < 0 || !v.endsWith(QLatin1Char(AUDITDELIMITER)) || beforeLast <= third)
                Fail(line, QStringLiteral("not page|item|action|setting|time|"));
            auto entry = std::make_unique<TAuditTransactionObj>();
            entry->SetPage(ReadInt(line, v.left(first), QStringLiteral("the page")));
            entry->SetItem(ReadInt(line, v.mid(first + 1, second - first - 1), QStringLiteral("the item")));
            const int action = ReadInt(line, v.mid(second + 1, third - second - 1), QStringLiteral("the action"));
            // Checked before the cast to TAuditAction, so the entry only gets an action within the
            // known range.
            if (action < 0 || action >= AuditActionCount)
                Fail(line, QStringLiteral("action %1 is not 0..%2").arg(action).arg(AuditActionCount - 1));
            entry->SetAction(TAuditAction(action));
            entry->SetSetting(v.mid(third + 1, beforeLast - third - 1).toString());
            entry->SetTime(ReadNumber(line, v.mid(beforeLast + 1, last - beforeLast - 1), QStringLiteral("the time")));
            FAudit->Transactions().Add(std::move(entry));
        }
    }

    const TReferenceData &FReference;
    TParsedSyncPayload &FResult;
    // Must not change once Classify has run, since the pointers below refer to its elements.
    std::vector<TSection> FSections;
    std::unique_ptr<TAuditObj> FAudit;
    const TSection *FData = nullptr;
    const TSection *FTransactions = nullptr;
    const TSection *FSync = nullptr;
    const TSection *FHeader = nullptr;
    const TSection *FHCPTypes = nullptr;
    const TLine *FElapsed = nullptr;
    double FElapsedDays = 0;
    std::vector<const TSection *> FTexts;
    // The [Data] line of each row, null for a row that was not sent. ReadRows uses it to find
    // repeated rows, ReadTexts to refuse a text without a row.
    std::array<const TLine *, MAXPAGES * OBSERVATIONSPERPAGE> FRowLines{};
    std::vector<int> FHCPTypeIds; // the reference's HCP type ids in list order
};

} // namespace

TParsedSyncPayload ParseSyncPayload(const QStringList &lines, const TReferenceData &reference)
{
    TParsedSyncPayload result;
    try {
        TReader(lines, reference, result).Run();
        result.Loaded = true;
    } catch (const TPayloadError &error) {
        // The reader writes into result as it goes, so pass counts or the sync time may already be
        // set when a later line fails. They are dropped here, which leaves Error as the one thing
        // reported. Exceptions of other types are not caught.
        result = TParsedSyncPayload();
        result.Error = error.Text;
    }
    return result;
}

TParsedSyncPayload ParseSyncPayload(const QString &text, const TReferenceData &reference)
{
    // The two-character break comes first in the pattern, so it counts as one break and line
    // numbers stay right. A final break only adds an empty line, which SplitSections skips.
    static const QRegularExpression LineBreak(QStringLiteral("\r\n|\r|\n"));
    // The split list is a temporary that lives until the call has returned, as long as the views
    // into its lines are needed.
    return ParseSyncPayload(text.split(LineBreak), reference);
}

} // namespace kivo
