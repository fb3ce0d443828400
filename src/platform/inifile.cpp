#include "platform/inifile.h"

#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"

namespace kivo {

namespace {
bool SameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
} // namespace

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
    ini.ParseInto(bytes);
    return ini;
}

TIniFile TIniFile::Load(const QString &fileName)
{
    QByteArray bytes;
    if (!ReadWholeFile(fileName, bytes))
        return TIniFile();
    return FromBytes(bytes);
}

void TIniFile::MergeText(const QByteArray &bytes) { ParseInto(bytes); }

void TIniFile::ParseInto(const QByteArray &bytes)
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
        if (raw.isEmpty() || raw.front() == ';')
            continue;
        if (raw.front() == '[') {
            qsizetype close = raw.indexOf(']');
            if (close < 0)
                close = raw.size();
            const QString name = FromCp1252(raw.sliced(1, close - 1)).trimmed();
            current = &EnsureSection(name);
            continue;
        }
        if (!current)
            continue;
        const qsizetype eq = raw.indexOf('=');
        if (eq <= 0)
            continue;
        const QString key = FromCp1252(raw.first(eq)).trimmed();
        const QString value = FromCp1252(raw.sliced(eq + 1));
        if (key.isEmpty())
            continue;
        bool found = false;
        for (TEntry &e : current->Entries)
            if (SameName(e.Key, key)) {
                e.Value = value;
                found = true;
                break;
            }
        if (!found)
            current->Entries.push_back({key, value});
    }
}

QByteArray TIniFile::ToBytes() const
{
    QByteArray out;
    out.reserve(4096);
    bool first = true;
    for (const TSection &s : FSections) {
        if (!first)
            out += "\r\n";
        first = false;
        out += '[';
        out += ToCp1252(s.Name);
        out += "]\r\n";
        for (const TEntry &e : s.Entries) {
            out += ToCp1252(e.Key);
            out += '=';
            out += ToCp1252(e.Value);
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
    FSections.push_back({name, {}});
    return FSections.back();
}

const TIniFile::TEntry *TIniFile::FindEntry(const QString &section, const QString &key) const
{
    const TSection *s = FindSection(section);
    if (!s)
        return nullptr;
    for (const TEntry &e : s->Entries)
        if (SameName(e.Key, key))
            return &e;
    return nullptr;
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
    const QString safeKey = OneLine(key);
    TSection &s = EnsureSection(section);
    for (TEntry &e : s.Entries)
        if (SameName(e.Key, safeKey)) {
            e.Value = OneLine(value);
            return;
        }
    s.Entries.push_back({safeKey, OneLine(value)});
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

QStringList TIniFile::ReadSection(const QString &section) const
{
    QStringList out;
    if (const TSection *s = FindSection(section))
        for (const TEntry &e : s->Entries)
            out << e.Key;
    return out;
}

QStringList TIniFile::ReadSectionValues(const QString &section) const
{
    QStringList out;
    if (const TSection *s = FindSection(section))
        for (const TEntry &e : s->Entries)
            out << e.Key + QLatin1Char('=') + e.Value;
    return out;
}

void TIniFile::EraseSection(const QString &section)
{
    for (auto it = FSections.begin(); it != FSections.end(); ++it)
        if (SameName(it->Name, section)) {
            FSections.erase(it);
            return;
        }
}

void TIniFile::DeleteKey(const QString &section, const QString &key)
{
    TSection *s = FindSection(section);
    if (!s)
        return;
    for (auto it = s->Entries.begin(); it != s->Entries.end(); ++it)
        if (SameName(it->Key, key)) {
            s->Entries.erase(it);
            return;
        }
}

} // namespace kivo
