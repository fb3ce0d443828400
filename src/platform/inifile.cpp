#include "platform/inifile.h"

#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"

#include <QStringDecoder>

#include <utility>

namespace kivo {

namespace {
bool SameName(const QString &a, const QString &b)
{
    return SameIniName(a, b);
}

QString Folded(const QString &key)
{
    return key.toCaseFolded();
}

// One trimmed line inside a section: a "name=value" entry with both parts trimmed, as
// the Windows reader takes it, or anything else (a ";" comment, a line without "=" or
// without a name), which is kept as it stands so that a rewrite loses nothing.
struct TLineParts {
    bool Entry = false;
    QByteArrayView Key;
    QByteArrayView Value;
};

TLineParts SplitLine(QByteArrayView line)
{
    TLineParts parts;
    if (line.isEmpty() || line.front() == ';')
        return parts;
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0)
        return parts;
    parts.Key = line.first(eq).trimmed();
    parts.Value = line.sliced(eq + 1).trimmed();
    parts.Entry = !parts.Key.isEmpty();
    return parts;
}

// Position after leading blanks and UTF-8 byte-order marks; sawMark tells whether
// there was one.
qsizetype SkipLeadingMarks(QByteArrayView bytes, bool &sawMark)
{
    qsizetype i = 0;
    for (;;) {
        while (i < bytes.size() && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r')))
            ++i;
        if (!bytes.sliced(i).startsWith("\xEF\xBB\xBF"))
            return i;
        i += 3;
        sawMark = true;
    }
}

// Editors that save as UTF-8 put a byte-order mark first; the rest is then UTF-8 text,
// kept as the code page's bytes (a character it lacks becomes "?", as on writing).
// What is left starts with no mark, so the file written back reads the same again.
QByteArray WithoutByteOrderMark(const QByteArray &bytes)
{
    bool sawMark = false;
    const qsizetype start = SkipLeadingMarks(bytes, sawMark);
    if (!sawMark)
        return bytes;
    const QByteArrayView rest = QByteArrayView(bytes).sliced(start);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(rest);
    const QByteArray decoded = utf8.hasError() ? rest.toByteArray() : ToCp1252(text);
    return decoded.sliced(SkipLeadingMarks(decoded, sawMark));
}
} // namespace

bool SameIniName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString IniHeaderName(QByteArrayView header)
{
    qsizetype close = header.indexOf(']');
    if (close < 0)
        close = header.size();
    return FromCp1252(header.sliced(1, close - 1)).trimmed();
}

QString LineName(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

QString LineValue(const QString &line)
{
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.mid(eq + 1);
}

TIniFile TIniFile::FromBytes(const QByteArray &bytes)
{
    TIniFile ini;
    ini.ParseInto(WithoutByteOrderMark(bytes), true);
    return ini;
}

TIniFile TIniFile::Load(const QString &fileName)
{
    QByteArray bytes;
    if (!ReadWholeFile(fileName, bytes))
        return TIniFile();
    return FromBytes(bytes);
}

void TIniFile::MergeText(const QByteArray &bytes)
{
    // Merged text before its first header belongs to no section of this file.
    ParseInto(bytes, false);
    FModified = true;
}

void TIniFile::ParseInto(const QByteArray &bytes, bool keepPreamble)
{
    TSection *current = nullptr;
    qsizetype pos = 0;
    const qsizetype size = bytes.size();
    while (pos < size) {
        qsizetype end = bytes.indexOf('\n', pos);
        if (end < 0)
            end = size;
        QByteArrayView raw(bytes.constData() + pos, end - pos);
        pos = end + 1;
        raw = raw.trimmed();
        if (raw.isEmpty())
            continue;
        if (raw.front() == '[') {
            current = &EnsureSection(IniHeaderName(raw));
            continue;
        }
        if (!current) {
            if (keepPreamble)
                FPreamble.append(raw).append("\r\n");
            continue;
        }
        if (current->Parsed) {
            AddLine(*current, raw);
        } else {
            // Decoded only when the section is used: most operations touch one section.
            const TLineParts parts = SplitLine(raw);
            if (parts.Entry)
                current->Raw.append(parts.Key).append('=').append(parts.Value).append("\r\n");
            else
                current->Raw.append(raw).append("\r\n");
        }
    }
}

void TIniFile::AddLine(const TSection &section, QByteArrayView line)
{
    const TLineParts parts = SplitLine(line);
    if (parts.Entry)
        Put(section, FromCp1252(parts.Key), FromCp1252(parts.Value));
    else
        section.Entries.push_back({FromCp1252(line), QString(), true});
}

void TIniFile::Materialize(const TSection &section)
{
    if (section.Parsed)
        return;
    section.Parsed = true;
    const QByteArray raw = std::exchange(section.Raw, QByteArray());
    qsizetype pos = 0;
    while (pos < raw.size()) {
        const qsizetype end = raw.indexOf("\r\n", pos);
        AddLine(section, QByteArrayView(raw.constData() + pos, end - pos));
        pos = end + 2;
    }
}

bool TIniFile::Put(const TSection &section, const QString &key, const QString &value)
{
    Materialize(section);
    QString folded = Folded(key);
    const auto it = section.Index.constFind(folded);
    if (it == section.Index.cend()) {
        section.Index.insert(std::move(folded), qsizetype(section.Entries.size()));
        section.Entries.push_back({key, value});
        return true;
    }
    QString &current = section.Entries[size_t(*it)].Value;
    if (current == value)
        return false;
    current = value;
    return true;
}

QByteArray TIniFile::ToBytes() const
{
    QByteArray out;
    qsizetype estimate = 0;
    for (const TSection &s : FSections)
        estimate += s.Raw.size() + 64 * qsizetype(s.Entries.size()) + 64;
    out.reserve(estimate + FPreamble.size());
    out += FPreamble;
    bool first = FPreamble.isEmpty();
    for (const TSection &s : FSections) {
        if (!first)
            out += "\r\n";
        first = false;
        out += '[';
        out += ToCp1252(s.Name);
        out += "]\r\n";
        if (!s.Parsed) {
            out += s.Raw;
            continue;
        }
        for (const TEntry &e : s.Entries) {
            out += ToCp1252(e.Key);
            if (!e.Kept) {
                out += '=';
                out += ToCp1252(e.Value);
            }
            out += "\r\n";
        }
    }
    return out;
}

const TIniFile::TSection *TIniFile::FindSection(const QString &name) const
{
    for (const TSection &s : FSections)
        if (SameName(s.Name, name))
            return &s;
    return nullptr;
}

TIniFile::TSection *TIniFile::FindSection(const QString &name)
{
    for (TSection &s : FSections)
        if (SameName(s.Name, name))
            return &s;
    return nullptr;
}

TIniFile::TSection &TIniFile::EnsureSection(const QString &name)
{
    if (TSection *s = FindSection(name))
        return *s;
    TSection section;
    section.Name = name;
    FSections.push_back(std::move(section));
    return FSections.back();
}

const TIniFile::TEntry *TIniFile::FindEntry(const QString &section, const QString &key) const
{
    const TSection *s = FindSection(section);
    if (!s)
        return nullptr;
    Materialize(*s);
    const auto it = s->Index.constFind(Folded(key));
    return it == s->Index.cend() ? nullptr : &s->Entries[size_t(*it)];
}

bool TIniFile::SectionExists(const QString &section) const { return FindSection(section) != nullptr; }
bool TIniFile::ValueExists(const QString &section, const QString &key) const { return FindEntry(section, key) != nullptr; }

QStringList TIniFile::Sections() const
{
    QStringList out;
    for (const TSection &s : FSections)
        out << s.Name;
    return out;
}

QString TIniFile::ReadString(const QString &section, const QString &key, const QString &defaultValue) const
{
    const TEntry *e = FindEntry(section, key);
    return e ? e->Value : defaultValue;
}

int TIniFile::ReadInteger(const QString &section, const QString &key, int defaultValue) const
{
    const TEntry *e = FindEntry(section, key);
    if (!e)
        return defaultValue;
    const QString v = e->Value.trimmed();
    bool ok = false;
    int result = 0;
    if (v.startsWith(QLatin1Char('$')))
        result = v.mid(1).toInt(&ok, 16);
    else if (v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        result = v.mid(2).toInt(&ok, 16);
    else
        result = v.toInt(&ok, 10);
    return ok ? result : defaultValue;
}

bool TIniFile::ReadBool(const QString &section, const QString &key, bool defaultValue) const
{
    const TEntry *e = FindEntry(section, key);
    if (!e || e->Value.isEmpty())
        return defaultValue;
    return e->Value.at(0) == QLatin1Char('1');
}

double TIniFile::ReadFloat(const QString &section, const QString &key, double defaultValue) const
{
    const TEntry *e = FindEntry(section, key);
    double v = 0;
    if (!e || !TryStrToFloat(e->Value, v))
        return defaultValue;
    return v;
}

namespace {
// A line break inside a key or value would start a new line in the file, and so
// could forge keys or sections on the next read; it becomes a space.
QString OneLine(const QString &text)
{
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString out = text;
    out.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}
} // namespace

void TIniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    if (value.isEmpty()) {
        DeleteKey(section, key);
        return;
    }
    if (Put(EnsureSection(section), OneLine(key), OneLine(value)))
        FModified = true;
}

void TIniFile::WriteInteger(const QString &section, const QString &key, int value)
{
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString &section, const QString &key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::WriteFloat(const QString &section, const QString &key, double value)
{
    WriteString(section, key, FloatToStr(value));
}

QStringList TIniFile::SectionLines(const QString &section, bool withValues) const
{
    QStringList out;
    if (const TSection *s = FindSection(section)) {
        Materialize(*s);
        out.reserve(qsizetype(s->Entries.size()));
        for (const TEntry &e : s->Entries)
            if (!e.Kept)
                out << (withValues ? e.Key + QLatin1Char('=') + e.Value : e.Key);
    }
    return out;
}

QStringList TIniFile::ReadSection(const QString &section) const { return SectionLines(section, false); }

QStringList TIniFile::ReadSectionValues(const QString &section) const { return SectionLines(section, true); }

void TIniFile::EraseSection(const QString &section)
{
    for (auto it = FSections.begin(); it != FSections.end(); ++it)
        if (SameName(it->Name, section)) {
            FSections.erase(it);
            FModified = true;
            return;
        }
}

void TIniFile::DeleteKey(const QString &section, const QString &key)
{
    TSection *s = FindSection(section);
    if (!s)
        return;
    Materialize(*s);
    const auto found = s->Index.constFind(Folded(key));
    if (found == s->Index.cend())
        return;
    const qsizetype position = *found;
    s->Index.erase(found);
    s->Entries.erase(s->Entries.begin() + position);
    for (qsizetype &p : s->Index)
        if (p > position)
            --p;
    FModified = true;
}

} // namespace kivo
