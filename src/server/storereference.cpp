// Reference data: the server-owned sections devices pull, their entries and the hash devices compare.
#include "sqlstore.h"

#include "foundation/kivosettings.h"
#include "platform/inifile.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace kivo::server {

namespace {

// The server-owned sections in the order a pull erases them: the order they are kept and sent in.
const QStringList &ReferenceSections()
{
    // The index in this list is stored as section_rank. Reordering the list would leave the stored
    // rows with their old ranks until the next import.
    static const QStringList sections = {cfg::Appliance, cfg::AuditConfiguration, cfg::PCA,   cfg::Auditors,
                                         cfg::HCPTypes,  cfg::Moments,            cfg::Notes, cfg::Benchmarks};
    return sections;
}

// Names are compared by SameIniName, and the result is both the index into ReferenceSections and
// the section_rank stored in the database. -1 means the name is no server-owned section.
int SectionRank(const QString &name)
{
    for (int i = 0; i < ReferenceSections().size(); ++i)
        if (SameIniName(name, ReferenceSections()[i]))
            return i;
    return -1;
}

// One row of reference_entries: either a section's header, with empty Key and Value, or one
// key=value entry.
struct TReferenceRow {
    QString Section;
    QString Key;
    QString Value;
    // The section's index in ReferenceSections.
    int Rank = 0;
    int Position = 0; // 0: the section's header
};

// The reference rows in their order.
bool LoadReference(TDbConnection &c, std::vector<TReferenceRow> *rows, QString *error)
{
    TDbResult r;
    // The order matters to ReferenceText: position 0 puts a section's header before its entries.
    if (!c.Exec(QStringLiteral("SELECT section, key, value, section_rank, position FROM reference_entries "
                               "ORDER BY section_rank, position"),
                {}, &r, error))
        return false;
    // Cleared once the query has succeeded, so a second run does not add the same rows twice.
    rows->clear();
    for (int i = 0; i < r.Rows(); ++i)
        rows->push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), int(r.Int(i, 3)), int(r.Int(i, 4))});
    return true;
}

// Expects the rows in LoadReference's order. A header A with the entry 1=x gives "[A]\r\n1=x\r\n",
// and a following header puts an empty line before itself. ConfigHash is taken over this text, so
// a change of format changes the hash even when the data stays the same.
QString ReferenceText(const std::vector<TReferenceRow> &rows)
{
    QString text;
    for (const TReferenceRow &row : rows) {
        if (row.Position == 0)
            text += (text.isEmpty() ? QString() : QStringLiteral("\r\n")) + QLatin1Char('[') + row.Section
                    + QStringLiteral("]\r\n");
        else
            text += row.Key + QLatin1Char('=') + row.Value + QStringLiteral("\r\n");
    }
    return text;
}

// Gives 0 while no revision is stored, which is the state before the first BumpRevision.
bool LoadRevision(TDbConnection &c, qint64 *revision, QString *error)
{
    TDbResult r;
    if (!c.Exec(QStringLiteral("SELECT value FROM settings WHERE name = 'reference_revision'"), {}, &r, error))
        return false;
    *revision = r.Rows() ? r.Text(0, 0).toLongLong() : 0;
    return true;
}

// Every change of the reference data: the hash devices compare changes with it.
bool BumpRevision(TDbConnection &c, QString *error)
{
    // The value is kept as text, so it is cast to a number and back: "7" becomes "8". The database
    // does the sum itself, with no reading and writing back here. Callers run this in the same
    // Change as their edit.
    return c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ('reference_revision', '1') "
                                 "ON CONFLICT (name) DO UPDATE SET value = "
                                 "CAST(CAST(settings.value AS BIGINT) + 1 AS TEXT)"),
                  {}, nullptr, error);
}

// The sections whose keys are ids: an id once used is never given again.
bool IdSection(const QString &section)
{
    // This is an exact comparison, so the section must be in its canonical spelling, as
    // CheckedSection or ParseReference gives it. Benchmarks are left out because their keys are
    // the ids of areas, not ids of their own.
    return section == cfg::PCA || section == cfg::Auditors || section == cfg::HCPTypes || section == cfg::Notes;
}

// The canonical name of a server-owned section; empty (and *error) when it is none.
QString CheckedSection(const QString &section, QString *error)
{
    // The name may come with or without its brackets.
    QString bare = section.trimmed();
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    const int rank = SectionRank(bare);
    if (rank < 0) {
        SetError(error, QStringLiteral("[%1] is not a section of the reference data").arg(bare));
        return QString();
    }
    // Returns the list's own spelling, not the caller's. SectionRows, IdSection and the used ids
    // compare names exactly and depend on that.
    return ReferenceSections()[rank];
}

// A key and value that make one INI line of the section.
bool CheckedEntry(const QString &section, const QString &key, const QString &value, QString *error)
{
    // One to nine digits without a leading zero, so 1 to 999999999. An id has one spelling this
    // way: "7" passes and "07" does not.
    static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,8}$"));
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n\\x00]"));
    // Such keys would not survive being written out and read again: ParseReference cuts a line at
    // its first "=", trims the key, and takes "[" for a header and ";" for a comment.
    if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('=')) || key.contains(lineBreak)
        || key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';'))) {
        SetError(error, QStringLiteral("\"%1\" cannot be a key").arg(key));
        return false;
    }
    // a benchmark belongs to an area, so its key is an area's id too
    if ((IdSection(section) || section == cfg::Benchmarks) && !id.match(key).hasMatch()) {
        SetError(error, QStringLiteral("the keys of [%1] are ids (whole numbers from 1), not \"%2\"").arg(section, key));
        return false;
    }
    // ParseReference trims values, so outer blanks would be lost on the way through an INI text.
    // An empty value is allowed.
    if (value.contains(lineBreak) || value != value.trimmed()) {
        SetError(error, QStringLiteral("a value is one line without leading or trailing blanks"));
        return false;
    }
    return true;
}

// An empty result means the section has no header row either, and AppendEntry goes by that to
// write one.
bool SectionRows(TDbConnection &c, const QString &section, std::vector<TReferenceRow> *rows, QString *error)
{
    std::vector<TReferenceRow> all;
    if (!LoadReference(c, &all, error))
        return false;
    rows->clear();
    for (const TReferenceRow &row : all)
        if (row.Section == section)
            rows->push_back(row);
    return true;
}

// A new entry after the section's last one (its header first when the section is new).
bool AppendEntry(TDbConnection &c, const QString &section, const std::vector<TReferenceRow> &rows,
                        const QString &key, const QString &value, QString *error)
{
    // rows must be the section's current rows, read in the same Change, because both the need for
    // a header and the next position come from them.
    const qint64 rank = SectionRank(section);
    const QString insert = QStringLiteral("INSERT INTO reference_entries (section_rank, position, section, key, value) "
                                          "VALUES ($1, $2, $3, $4, $5)");
    if (rows.empty() && !c.Exec(insert, {rank, qint64(0), section, QString(), QString()}, nullptr, error))
        return false;
    // The highest position counts, not the number of rows, since removals leave gaps: with
    // positions 0, 1 and 3 the new entry gets 4, where counting would give 3 again.
    qint64 last = 0;
    for (const TReferenceRow &row : rows)
        last = std::max<qint64>(last, row.Position);
    // For an id section the key is also noted as used. That note outlasts the entry, which is how
    // an id stays spent after a removal.
    return c.Exec(insert, {rank, last + 1, section, key, value}, nullptr, error)
           && (!IdSection(section)
               || c.Exec(QStringLiteral("INSERT INTO reference_used_ids (section, key) VALUES ($1, $2) ON CONFLICT "
                                        "(section, key) DO NOTHING"),
                         {section, key}, nullptr, error));
}

// The server-owned sections of an INI text as rows; anything else is refused
// with the line it was found on.
bool ParseReference(const QString &text, std::vector<TReferenceRow> *rows, QString *error)
{
    // "\r\n" comes first in the pattern, so a Windows line end counts as one break and the line
    // numbers in messages stay right.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = text.split(lineBreak);
    // One flag per section, by rank, to catch a section that appears twice.
    std::vector<bool> seen(ReferenceSections().size(), false);
    int rank = -1;
    int position = 0;
    QStringList keys;
    for (int n = 0; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        // Returns false so that a check can refuse and leave in one statement. The quoted line is
        // cut to 80 characters to keep the message short.
        auto refuse = [&](const QString &why) {
            SetError(error, QStringLiteral("line %1 \"%2\": %3").arg(n + 1).arg(line.left(80), why));
            return false;
        };
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                return refuse(QStringLiteral("a section header ends with \"]\""));
            const QString name = line.mid(1, line.size() - 2).trimmed();
            rank = SectionRank(name);
            if (rank < 0)
                return refuse(QStringLiteral("not a section of the reference data"));
            if (seen[rank])
                return refuse(QStringLiteral("the section appears twice"));
            seen[rank] = true;
            // Positions and the check for repeated keys start afresh in each section, so the same
            // key may appear in two sections.
            position = 0;
            keys.clear();
            // The header gets a row of its own even if no entry follows, so an empty section is
            // kept. It is stored in the spelling of ReferenceSections.
            rows->push_back({ReferenceSections()[rank], QString(), QString(), rank, 0});
            continue;
        }
        if (rank < 0)
            return refuse(QStringLiteral("a line before the first section"));
        // The line is cut at its first "=", so the value may contain more of them: "a=b=c" gives
        // the key a and the value b=c.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            return refuse(QStringLiteral("not a key=value line"));
        const QString key = line.left(equals).trimmed();
        if (key.isEmpty())
            return refuse(QStringLiteral("the key is empty"));
        // Case is ignored here as in SetReferenceEntry and RemoveReferenceEntry, which would
        // otherwise find two entries for one key.
        if (keys.contains(key, Qt::CaseInsensitive))
            return refuse(QStringLiteral("the key appears twice in its section"));
        keys << key;
        // The first entry gets position 1, as 0 belongs to the header. The stable sort below
        // compares ranks alone and so leaves this order within a section as it is.
        rows->push_back({ReferenceSections()[rank], key, line.mid(equals + 1).trimmed(), rank, ++position});
    }
    // A text of nothing but blank lines and comments is refused; ImportReference would otherwise
    // replace the reference data with nothing.
    if (rows->empty()) {
        SetError(error, QStringLiteral("no section of the reference data in the text"));
        return false;
    }
    // Kept in the pull order, whatever order the text had.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const TReferenceRow &a, const TReferenceRow &b) { return a.Rank < b.Rank; });
    return true;
}

} // namespace

// ---- reference entries ----

TEditOutcome TSqlStore::SetReferenceEntry(const QString &section, const QString &key, const QString &value,
                               const QString &actor, QString *error)
{
    // Section, key and value are checked before the database is touched, so Invalid means that
    // nothing was tried.
    const QString name = CheckedSection(section, error);
    if (name.isEmpty() || !CheckedEntry(name, key, value, error))
        return TEditOutcome::Invalid;
    TEditOutcome outcome = TEditOutcome::Done;
    const bool ok = Change(
        [&](TDbConnection &c, QString *e) {
            outcome = TEditOutcome::Done;
            std::vector<TReferenceRow> rows;
            if (!SectionRows(c, name, &rows, e))
                return false;
            // The header is passed over by its position. A match that differs in case counts as
            // the same entry, and the update keeps the key as it is stored.
            const auto same = std::find_if(rows.begin(), rows.end(), [&](const TReferenceRow &row) {
                return row.Position > 0 && row.Key.compare(key, Qt::CaseInsensitive) == 0;
            });
            if (same != rows.end()) {
                if (!c.Exec(QStringLiteral("UPDATE reference_entries SET value = $1 WHERE section_rank = $2 AND "
                                           "position = $3"),
                            {value, qint64(same->Rank), qint64(same->Position)}, nullptr, e))
                    return false;
            } else {
                // An existing id may get a new value, but an id whose entry was removed cannot
                // come back this way: old records that carry it would then point to someone or
                // something else.
                if (IdSection(name)) {
                    TDbResult r;
                    if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM reference_used_ids WHERE section = $1 AND key = $2"),
                                {name, key}, &r, e))
                        return false;
                    if (r.Int(0, 0) > 0) {
                        outcome = TEditOutcome::Conflict;
                        SetError(e, QStringLiteral("the id %1 of [%2] was used before; ids are never reused")
                                        .arg(key, name));
                        return false;
                    }
                }
                if (!AppendEntry(c, name, rows, key, value, e))
                    return false;
            }
            // The revision goes up even when the new value equals the old one, so the hash changes
            // with each successful call.
            return BumpRevision(c, e)
                   && AddAdminLog(c, actor, QStringLiteral("reference set"),
                                  QStringLiteral("[%1] %2=%3").arg(name, key, value), e);
        },
        error);
    // A failure that set no outcome of its own came from the database and is reported as Failed.
    return ok ? TEditOutcome::Done : (outcome == TEditOutcome::Done ? TEditOutcome::Failed : outcome);
}

std::optional<QString> TSqlStore::AddReferenceEntry(const QString &section, const QString &value, const QString &actor,
                                         QString *error, TEditOutcome *outcome)
{
    // Lets the code below set a result without asking each time whether the caller wants one.
    TEditOutcome ignored;
    TEditOutcome &result = outcome ? *outcome : ignored;
    // Holds for the returns up to the checks' end; from there on the result is Failed until the
    // change has gone through.
    result = TEditOutcome::Invalid;
    const QString name = CheckedSection(section, error);
    if (name.isEmpty())
        return std::nullopt;
    if (!IdSection(name)) {
        SetError(error, QStringLiteral("[%1] has no ids to number; set an entry by its key").arg(name));
        return std::nullopt;
    }
    // The key 1 fits the id pattern, so this call can refuse nothing but the value.
    if (!CheckedEntry(name, QStringLiteral("1"), value, error))
        return std::nullopt;
    result = TEditOutcome::Failed;
    QString key;
    const bool ok = Change(
        [&](TDbConnection &c, QString *e) {
            std::vector<TReferenceRow> rows;
            TDbResult r;
            if (!SectionRows(c, name, &rows, e)
                || !c.Exec(QStringLiteral("SELECT key FROM reference_used_ids WHERE section = $1"), {name}, &r, e))
                return false;
            // Looks at the used ids as well as the present entries. If 1, 2 and 5 were used and 5
            // has been removed, the next id is 6, not 3 or 5. The header's empty key reads as 0
            // and does not matter.
            qint64 highest = 0;
            for (int i = 0; i < r.Rows(); ++i)
                highest = std::max(highest, r.Text(i, 0).toLongLong());
            for (const TReferenceRow &row : rows)
                highest = std::max(highest, row.Key.toLongLong());
            key = QString::number(highest + 1);
            return AppendEntry(c, name, rows, key, value, e) && BumpRevision(c, e)
                   && AddAdminLog(c, actor, QStringLiteral("reference add"),
                                  QStringLiteral("[%1] %2=%3").arg(name, key, value), e);
        },
        error);
    if (!ok)
        return std::nullopt;
    result = TEditOutcome::Done;
    return key;
}

// Leaves reference_used_ids alone, so a removed id stays spent for both SetReferenceEntry and
// AddReferenceEntry.
TEditOutcome TSqlStore::RemoveReferenceEntry(const QString &section, const QString &key, const QString &actor,
                                  QString *error)
{
    const QString name = CheckedSection(section, error);
    if (name.isEmpty())
        return TEditOutcome::Invalid;
    bool found = true;
    const bool ok = Change(
        [&](TDbConnection &c, QString *e) {
            found = true;
            std::vector<TReferenceRow> rows;
            if (!SectionRows(c, name, &rows, e))
                return false;
            const auto same = std::find_if(rows.begin(), rows.end(), [&](const TReferenceRow &row) {
                return row.Position > 0 && row.Key.compare(key, Qt::CaseInsensitive) == 0;
            });
            if (same == rows.end()) {
                // Tells a missing entry from a database failure, which leaves found at true.
                found = false;
                SetError(e, QStringLiteral("[%1] has no entry %2").arg(name, key));
                return false;
            }
            // Rank and position name one row. The header stays even when its last entry goes, and
            // the entries after the gap keep their positions.
            return c.Exec(QStringLiteral("DELETE FROM reference_entries WHERE section_rank = $1 AND position = $2"),
                          {qint64(same->Rank), qint64(same->Position)}, nullptr, e)
                   && BumpRevision(c, e)
                   && AddAdminLog(c, actor, QStringLiteral("reference remove"),
                                  QStringLiteral("[%1] %2").arg(name, same->Key), e);
        },
        error);
    return ok ? TEditOutcome::Done : (found ? TEditOutcome::Failed : TEditOutcome::NotFound);
}

// ---- reference data ----

bool TSqlStore::ImportReference(const QString &iniText, const QString &actor, QString *error)
{
    // The text is read in full before the change starts, so a text with a bad line leaves the
    // stored data untouched.
    std::vector<TReferenceRow> rows;
    if (!ParseReference(iniText, &rows, error))
        return false;
    return Change(
        [&](TDbConnection &c, QString *e) {
            // An import replaces the data as a whole: a section that is absent from the text is
            // gone afterwards, not kept.
            if (!c.Exec(QStringLiteral("DELETE FROM reference_entries"), {}, nullptr, e))
                return false;
            // One flat list with five values per row, in the order of the column names given to
            // InsertRows.
            TDbParams values;
            for (const TReferenceRow &row : rows)
                values.insert(values.end(), {qint64(row.Rank), qint64(row.Position), row.Section, row.Key, row.Value});
            if (!InsertRows(c, QStringLiteral("reference_entries"), {"section_rank", "position", "section", "key", "value"},
                            values, e))
                return false;
            // Used ids are added to and not cleared, so ids from before the import stay spent even
            // if the new text lacks them.
            for (const TReferenceRow &row : rows)
                if (row.Position > 0 && IdSection(row.Section)
                    && !c.Exec(QStringLiteral("INSERT INTO reference_used_ids (section, key) VALUES ($1, $2) "
                                              "ON CONFLICT (section, key) DO NOTHING"),
                               {row.Section, row.Key}, nullptr, e))
                    return false;
            if (!BumpRevision(c, e))
                return false;
            // Each section has one header row at position 0, so 20 rows with 3 headers are logged
            // as "3 sections, 17 entries".
            int sections = 0;
            for (const TReferenceRow &row : rows)
                sections += row.Position == 0;
            return AddAdminLog(c, actor, QStringLiteral("reference import"),
                               QStringLiteral("%1 sections, %2 entries").arg(sections).arg(rows.size() - sections), e);
        },
        error);
}

// With no reference data stored this gives an empty text; std::nullopt means the read failed.
std::optional<QString> TSqlStore::ReferenceIni(QString *error)
{
    std::vector<TReferenceRow> rows;
    if (!Read([&](TDbConnection &c, QString *e) { return LoadReference(c, &rows, e); }, error))
        return std::nullopt;
    return ReferenceText(rows);
}

std::optional<TReferenceData> TSqlStore::Reference(QString *error)
{
    std::vector<TReferenceRow> rows;
    if (!Read([&](TDbConnection &c, QString *e) { return LoadReference(c, &rows, e); }, error))
        return std::nullopt;
    TIniFile ini;
    // Headers have no key to write, so a section without entries does not reach the INI data here,
    // though ReferenceIni shows it.
    for (const TReferenceRow &row : rows)
        if (row.Position > 0)
            ini.WriteString(row.Section, row.Key, row.Value);
    return TReferenceData::FromConfig(ini);
}

std::optional<QString> TSqlStore::ConfigHash(QString *error)
{
    std::vector<TReferenceRow> rows;
    qint64 revision = 0;
    if (!Read([&](TDbConnection &c, QString *e) { return LoadRevision(c, &revision, e) && LoadReference(c, &rows, e); },
              error))
        return std::nullopt;
    // The revision goes in front of the text, so an entry changed and then changed back still
    // gives a new hash. Devices compare the result, so a change in how this text is put together
    // would make their stored hashes differ.
    const QByteArray text = QByteArray::number(revision) + '\n' + ReferenceText(rows).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
}

} // namespace kivo::server

namespace kivo::server {

// Gives the names by numeric id for areas, observers and professional types; rows of the other
// sections are passed over.
std::optional<TReferenceNames> TSqlStore::ReferenceNames(QString *error)
{
    std::vector<TReferenceRow> rows;
    if (!Read([&](TDbConnection &c, QString *e) { return LoadReference(c, &rows, e); }, error))
        return std::nullopt;
    TReferenceNames names;
    for (const TReferenceRow &row : rows) {
        bool number = false;
        const qint64 id = row.Key.toLongLong(&number);
        // Headers and keys that are not whole numbers have no id to be listed under.
        // ImportReference does not hold keys to the id pattern, so such keys can occur.
        if (row.Position == 0 || !number)
            continue;
        if (row.Section == cfg::PCA) {
            // "facility|area", split at the first bar
            const qsizetype bar = row.Value.indexOf(QLatin1Char('|'));
            // "North|Ward 2|B" gives the facility North and the area "Ward 2|B". A value without a
            // bar is an area with an empty facility.
            names.Pcas.insert(id, bar < 0 ? std::pair{QString(), row.Value}
                                          : std::pair{row.Value.left(bar), row.Value.mid(bar + 1)});
        } else if (row.Section == cfg::Auditors)
            names.Observers.insert(id, row.Value);
        else if (row.Section == cfg::HCPTypes)
            names.HcpTypes.insert(id, row.Value);
    }
    return names;
}

} // namespace kivo::server
