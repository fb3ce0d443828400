/*
 * Turns an audit into JSON and back, and checks that an imported audit would come through the
 * binary audit file unchanged. Three tables of member pointers drive the export of a row, the list
 * of keys a row may have and the import, which keeps both directions in step. Export leaves out
 * blank rows; import writes only the rows it is given. Wrong input is reported through BadInput
 * with the path of the field, and the code after such a call relies on it not returning.
 */
#include "auditjson.h"
#include "cliaudits.h"

#include "clicommand.h"
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <cmath>
#include <memory>

namespace kivo::cli {

namespace {

// The row fields by kind, in the order the JSON shows them.
struct TBoolField {
    const char *Name;
    // Used as r.*f.Member, which reads or writes this field of whatever record is at hand, so one
    // loop can serve all fields of a type.
    bool TAuditRecord::*Member;
};
struct TNumberField {
    const char *Name;
    double TAuditRecord::*Member;
};
struct TTextField {
    const char *Name;
    QString TAuditRecord::*Member;
};
// A field added here is exported, accepted and imported without further changes. Renaming a key
// makes JSON written with the former name fail as an unknown field.
constexpr TBoolField BoolFields[] = {
    {"befPat", &TAuditRecord::BefPat}, {"befAsp", &TAuditRecord::BefAsp},   {"aftBfl", &TAuditRecord::AftBfl},
    {"aftPat", &TAuditRecord::AftPat}, {"aftTps", &TAuditRecord::AftTps},   {"rub", &TAuditRecord::Rub},
    {"wash", &TAuditRecord::Wash},     {"gloves", &TAuditRecord::Gloves},   {"bracelets", &TAuditRecord::Bracelets},
    {"nails", &TAuditRecord::Nails},   {"rings", &TAuditRecord::Rings},
};
constexpr TNumberField TimerFields[] = {{"timerStart", &TAuditRecord::TimerStart}, {"timerEnd", &TAuditRecord::TimerEnd}};
constexpr TTextField TextFields[] = {{"notes", &TAuditRecord::Notes}, {"scratchpad", &TAuditRecord::Scratchpad}};

// The common measure of an empty row: export skips rows equal to it, import starts each row from
// it, and CheckAuditSurvivesFile recognises a dropped row by it.
TAuditRecord BlankRow()
{
    TAuditRecord r;
    r.HCPLetter = INITIALHCPLETTER;
    return r;
}

// Covers what the record itself holds. The timerStop key is added by AuditToJson, because it comes
// from the log of the whole audit.
QJsonObject RowToJson(int page, int item, const TAuditRecord &r)
{
    QJsonObject row{{"page", page}, {"item", item}, {"hcp", r.HCP}, {"letter", r.HCPLetter}};
    for (const TBoolField &f : BoolFields)
        row.insert(QLatin1String(f.Name), r.*f.Member);
    for (const TNumberField &f : TimerFields)
        row.insert(QLatin1String(f.Name), r.*f.Member);
    for (const TTextField &f : TextFields)
        row.insert(QLatin1String(f.Name), r.*f.Member);
    row.insert("lastModified", r.LastModified);
    return row;
}

// Typed reads of one JSON object, naming the field by its path on failure and
// refusing keys the shape does not have (a misspelt key would silently be lost).
class TFields {
public:
    // The keys are checked on construction, so a misspelt one is reported before any value of the
    // object is read.
    TFields(const QJsonObject &object, const QString &path, const QStringList &allowed) : FObject(object), FPath(path)
    {
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!allowed.contains(it.key()))
                BadInput(Name(it.key()) + ": unknown field");
    }
    // Key "page" under path "rows[2]" becomes "rows[2].page"; the top-level object has an empty
    // path and shows the bare key.
    QString Name(const QString &key) const { return FPath.isEmpty() ? key : FPath + '.' + key; }
    bool Present(const QString &key) const { return FObject.contains(key); }
    const QJsonValue Value(const QString &key, bool required) const
    {
        if (!FObject.contains(key)) {
            if (required)
                BadInput(Name(key) + ": missing");
            // Undefined means the key is absent, and the typed reads then use their fallback. An
            // explicit null is a different value: it counts as present and fails their type
            // checks.
            return QJsonValue(QJsonValue::Undefined);
        }
        return FObject.value(key);
    }
    int Int(const QString &key, int fallback, bool required = false) const
    {
        const QJsonValue v = Value(key, required);
        if (v.isUndefined())
            return fallback;
        const double d = v.toDouble();
        // range first: converting a larger number to an integer is undefined
        if (!v.isDouble() || d < -2147483648.0 || d > 2147483647.0 || d != std::trunc(d))
            BadInput(Name(key) + ": expected a whole number");
        return int(d);
    }
    double Number(const QString &key, double fallback) const
    {
        const QJsonValue v = Value(key, false);
        if (v.isUndefined())
            return fallback;
        if (!v.isDouble())
            BadInput(Name(key) + ": expected a number");
        return v.toDouble();
    }
    bool Bool(const QString &key, bool fallback) const
    {
        const QJsonValue v = Value(key, false);
        if (v.isUndefined())
            return fallback;
        if (!v.isBool())
            BadInput(Name(key) + ": expected true or false");
        return v.toBool();
    }
    // A required text may still be empty, since required only demands that the key exists. A
    // caller that needs content tests for it, as AuditFromJson does for the session.
    QString Text(const QString &key, const QString &fallback, bool required = false) const
    {
        const QJsonValue v = Value(key, required);
        if (v.isUndefined())
            return fallback;
        if (!v.isString())
            BadInput(Name(key) + ": expected a text");
        return v.toString();
    }
    // An absent array reads as an empty one, so an audit without rows or log is valid input.
    QJsonArray Array(const QString &key) const
    {
        const QJsonValue v = Value(key, false);
        if (v.isUndefined())
            return {};
        if (!v.isArray())
            BadInput(Name(key) + ": expected an array");
        return v.toArray();
    }

private:
    // Held by value, as the constructor is handed temporaries that are gone after the statement.
    QJsonObject FObject;
    QString FPath;
};

QStringList RowKeys()
{
    // timerStop is allowed but never read on import. Without it here, exported rows that carry a
    // timer stop could not be imported again.
    QStringList keys{"page", "item", "hcp", "letter", "lastModified", "timerStop"};
    for (const TBoolField &f : BoolFields)
        keys << QLatin1String(f.Name);
    for (const TNumberField &f : TimerFields)
        keys << QLatin1String(f.Name);
    for (const TTextField &f : TextFields)
        keys << QLatin1String(f.Name);
    return keys;
}

QJsonObject ElementObject(const QJsonValue &value, const QString &path)
{
    // On a non-object toObject would return an empty object, and the complaint would be about a
    // missing key instead of the wrong type.
    if (!value.isObject())
        BadInput(path + ": expected an object");
    return value.toObject();
}

QString RowName(int page, int item) { return QStringLiteral("row (page %1, item %2)").arg(page).arg(item); }

} // namespace

// The "stored" totals are passed in by the caller and written as they are, not computed from the
// rows.
QJsonObject AuditToJson(const TAuditObj &audit, const TComplianceObj &stored)
{
    QJsonArray rows;
    const TAuditRecord blank = BlankRow();
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TAuditRecord &r = audit.GetRecord(page, item);
            // The test looks at the record alone, so a timer stop in the log does not bring an
            // otherwise blank row into the output.
            if (r == blank)
                continue;
            QJsonObject row = RowToJson(page, item, r);
            // Derived from the log, like stored: import reads it and takes the log's word.
            const QString stop = TimerStopName(audit, page, item);
            if (!stop.isEmpty())
                row.insert("timerStop", stop);
            rows.append(row);
        }
    QJsonArray log;
    // The log is written in full and in its own order. The action goes out as its number, which
    // import checks against AuditActionCount.
    for (const auto &entry : audit.Transactions())
        log.append(QJsonObject{{"action", int(entry->Action())},
                               {"setting", entry->Setting()},
                               {"time", entry->Time()},
                               {"page", entry->Page()},
                               {"item", entry->Item()}});
    return QJsonObject{
        {"version", QLatin1String(AUDITFILEVERSION)},
        {"session", audit.SessionName()},
        {"restored", audit.Restored()},
        {"comment", audit.Comment()},
        {"facilityName", audit.FacilityName()},
        {"facility", audit.Facility()},
        {"pcaName", audit.PatientCareName()},
        {"pca", audit.PatientCareArea()},
        {"observer", audit.Auditor()},
        {"date", audit.Date()},
        {"time", audit.Time()},
        {"lastModified", audit.LastModified()},
        {"startTime", audit.StartTime()},
        {"momentMethod", int(audit.MomentMethod())},
        {"stored", QJsonObject{{"pass", stored.Total.Pass}, {"total", stored.Total.Total},
                               {"percentage", stored.Total.Percentage}}},
        {"rows", rows},
        {"log", log},
    };
}

// Values go straight into the audit as they are read, so after a failure part of it is already
// changed and it should be discarded. Rows that are not listed are not touched, which makes a
// fresh audit the natural argument.
void AuditFromJson(const QByteArray &text, TAuditObj &audit)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        BadInput(QStringLiteral("invalid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    if (!document.isObject())
        BadInput(QStringLiteral("invalid audit: expected a JSON object"));
    // "version" and "stored" are accepted so that exported JSON can be read back, but neither
    // value is used.
    const TFields header(document.object(), QString(),
                         {"version", "session", "restored", "comment", "facilityName", "facility", "pcaName", "pca",
                          "observer", "date", "time", "lastModified", "startTime", "momentMethod", "stored", "rows",
                          "log"});

    const QString session = header.Text("session", QString(), true);
    // Trimming serves only the test: a name of nothing but spaces is refused, while spaces around
    // a real name are kept.
    if (session.trimmed().isEmpty())
        BadInput(QStringLiteral("session: must not be empty"));
    audit.SetFileName(session);
    audit.SetRestored(header.Bool("restored", false));
    audit.SetFacilityName(header.Text("facilityName", QString()));
    // -1 stands for a facility not given, likewise for pca and observer below; 0 remains a value
    // the input can set.
    audit.SetFacility(header.Int("facility", -1));
    audit.SetPatientCareName(header.Text("pcaName", QString()));
    audit.SetPatientCareArea(header.Int("pca", -1));
    audit.SetAuditor(header.Int("observer", -1));
    audit.SetDate(header.Number("date", 0));
    audit.SetTime(header.Number("time", 0));
    audit.SetLastModified(header.Number("lastModified", 0));
    // An absent start time keeps the one the audit already has, unlike the fields above, which
    // fall back to fixed values.
    audit.SetStartTime(header.Number("startTime", audit.StartTime()));
    const int method = header.Int("momentMethod", mmFour_Moments_Method);
    // Checked while still a plain int, so only a listed method is ever cast to the enumeration.
    if (method < mmFour_Moments_Method || method > mmTwo_Moments_Method)
        BadInput(QStringLiteral("momentMethod: expected 0, 1 or 2"));
    audit.SetMomentMethod(TMomentMethod(method));

    const QJsonArray rows = header.Array("rows");
    const QStringList rowKeys = RowKeys();
    QSet<int> seen;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Paths count from 0 as JSON arrays do, while page and item count from 1: the first
        // element is rows[0] even when it describes page 1, item 1.
        const QString path = QStringLiteral("rows[%1]").arg(i);
        const TFields row(ElementObject(rows[i], path), path, rowKeys);
        const int page = row.Int("page", 0, true);
        const int item = row.Int("item", 0, true);
        if (page < 1 || page > MAXPAGES)
            BadInput(row.Name("page") + QStringLiteral(": %1 is outside the grid (1..%2)").arg(page).arg(MAXPAGES));
        if (item < 1 || item > OBSERVATIONSPERPAGE)
            BadInput(row.Name("item") +
                     QStringLiteral(": %1 is outside the grid (1..%2)").arg(item).arg(OBSERVATIONSPERPAGE));
        // One number stands for the cell: page 3, item 2 gives 302. The range checks have to come
        // first, since an unchecked page 1, item 102 would give 202, the same as page 2, item 2.
        // This holds while a page has fewer than 100 items.
        if (seen.contains(page * 100 + item))
            BadInput(path + ": " + RowName(page, item) + " is given twice");
        seen.insert(page * 100 + item);
        // Every field that JSON may leave out gets a default below, so a row with only page and
        // item is valid.
        TAuditRecord r = BlankRow();
        r.HCP = row.Int("hcp", 0);
        r.HCPLetter = row.Int("letter", INITIALHCPLETTER);
        for (const TBoolField &f : BoolFields)
            r.*f.Member = row.Bool(QLatin1String(f.Name), false);
        for (const TNumberField &f : TimerFields)
            r.*f.Member = row.Number(QLatin1String(f.Name), 0);
        for (const TTextField &f : TextFields)
            r.*f.Member = row.Text(QLatin1String(f.Name), QString());
        r.LastModified = row.Number("lastModified", 0);
        audit.SetRecord(page, item, r);
    }

    // The comment goes in before the log, which replaces the entry SetComment makes.
    audit.SetComment(header.Text("comment", QString()));
    // Import leaves exactly the entries listed in the JSON; without a "log" key the log ends up
    // empty.
    audit.Transactions().Clear();
    const QJsonArray log = header.Array("log");
    for (qsizetype i = 0; i < log.size(); ++i) {
        const QString path = QStringLiteral("log[%1]").arg(i);
        const TFields entry(ElementObject(log[i], path), path, {"action", "setting", "time", "page", "item"});
        // The action is the only key an entry must have. Page and item default to 0, which is no
        // cell of the grid, as that starts at 1.
        const int action = entry.Int("action", 0, true);
        if (action < 0 || action >= AuditActionCount)
            BadInput(entry.Name("action") + QStringLiteral(": expected 0..%1").arg(AuditActionCount - 1));
        auto transaction = std::make_unique<TAuditTransactionObj>();
        transaction->SetAction(TAuditAction(action));
        transaction->SetSetting(entry.Text("setting", QString()));
        transaction->SetTime(entry.Number("time", 0));
        transaction->SetPage(entry.Int("page", 0));
        transaction->SetItem(entry.Int("item", 0));
        // The log takes over ownership; transaction is empty after the move.
        audit.Transactions().Add(std::move(transaction));
    }
}

// Writes the audit to bytes in memory, loads them into a second audit and compares the two, so the
// limits of the format are found by trying them instead of being repeated here. The first
// difference is reported.
void CheckAuditSurvivesFile(const TAuditObj &audit)
{
    TAuditObj copy;
    LoadFromBytes(copy, AuditToBytes(audit));
    const auto textKept = [](const QString &field, const QString &given, const QString &kept) {
        if (given != kept)
            BadInput(field + ": cannot be stored as given (at most 255 bytes, characters of Windows-1252 only)");
    };
    textKept("session", audit.SessionName(), copy.SessionName());
    textKept("comment", audit.Comment(), copy.Comment());
    textKept("facilityName", audit.FacilityName(), copy.FacilityName());
    textKept("pcaName", audit.PatientCareName(), copy.PatientCareName());
    const TAuditRecord blank = BlankRow();
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TAuditRecord &given = audit.GetRecord(page, item);
            const TAuditRecord &kept = copy.GetRecord(page, item);
            if (given == kept)
                continue;
            // Tested before the texts: a row dropped as a whole also loses its notes, and the
            // message would otherwise blame their characters.
            if (kept == blank)
                BadInput(RowName(page, item) +
                         ": the audit file keeps only rows with a moment and the first row of an observed group");
            // Names the exact text field if one of them changed. When all texts match, the
            // difference lies in another field and the general message below is used.
            for (const TTextField &f : TextFields)
                textKept(RowName(page, item) + '.' + QLatin1String(f.Name), given.*f.Member, kept.*f.Member);
            BadInput(RowName(page, item) + ": cannot be stored as given");
        }
    // Counts from 0, so a message such as log[0].setting uses the same path as the errors of
    // AuditFromJson.
    int index = 0;
    for (const auto &entry : audit.Transactions()) {
        // The copy may hold fewer entries; a null result is compared as an empty setting instead
        // of being dereferenced.
        const auto *kept = copy.Transactions().GetObject(index);
        textKept(QStringLiteral("log[%1].setting").arg(index), entry->Setting(), kept ? kept->Setting() : QString());
        ++index;
    }
}

} // namespace kivo::cli
