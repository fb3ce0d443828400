#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace kivo {

// An INI document in memory. Section and key names compare without regard to case;
// sections and keys keep the order in which they were first written; writing an empty
// value deletes the key. On disk: Windows-1252 text, CR LF line ends, an empty line
// between sections. Read as the Windows reader reads a hand-edited file: a leading
// UTF-8 byte-order mark is ignored, blanks around names and values are not part of
// them, ";" lines are comments; comments, lines before the first header and lines
// that are no entry are written back where they stood.
class TIniFile {
public:
    TIniFile() = default;
    static TIniFile FromBytes(const QByteArray &bytes);
    // Reads the file; a missing or unreadable file gives an empty document.
    static TIniFile Load(const QString &fileName);
    QByteArray ToBytes() const;

    bool SectionExists(const QString &section) const;
    bool ValueExists(const QString &section, const QString &key) const;
    QStringList Sections() const;

    QString ReadString(const QString &section, const QString &key, const QString &defaultValue) const;
    int ReadInteger(const QString &section, const QString &key, int defaultValue) const;
    // True only when the value's first character is "1"; missing or empty gives the default.
    bool ReadBool(const QString &section, const QString &key, bool defaultValue) const;
    double ReadFloat(const QString &section, const QString &key, double defaultValue) const;
    double ReadDateTime(const QString &section, const QString &key, double defaultValue) const
    {
        return ReadFloat(section, key, defaultValue);
    }

    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, int value);
    void WriteBool(const QString &section, const QString &key, bool value);
    void WriteFloat(const QString &section, const QString &key, double value);
    void WriteDateTime(const QString &section, const QString &key, double value) { WriteFloat(section, key, value); }

    // Keys of a section in file order.
    QStringList ReadSection(const QString &section) const;
    // "key=value" lines of a section in file order.
    QStringList ReadSectionValues(const QString &section) const;
    void EraseSection(const QString &section);
    void DeleteKey(const QString &section, const QString &key);

    // Merges INI text: its sections and keys are added or overwritten in its order.
    void MergeText(const QByteArray &bytes);

    // True once a write, delete or erase changed the document (writing a value a key
    // already has is no change), so unchanged documents need not be written back.
    bool Modified() const { return FModified; }

private:
    struct TEntry {
        QString Key; // the whole line when Kept
        QString Value;
        bool Kept = false; // a comment or other line that is no entry, written back as it is
    };
    // A section read from text stays as its "key=value\r\n" lines until first used:
    // most operations touch one section of a file that is read whole. The document
    // is not shared between threads, so the lazy decoding in const reads is safe.
    struct TSection {
        QString Name;
        mutable QByteArray Raw;
        mutable bool Parsed = false;
        mutable std::vector<TEntry> Entries;
        // case-folded key -> position in Entries; the registry section holds hundreds
        mutable QHash<QString, qsizetype> Index;
    };
    const TSection *FindSection(const QString &name) const;
    TSection *FindSection(const QString &name);
    TSection &EnsureSection(const QString &name);
    const TEntry *FindEntry(const QString &section, const QString &key) const;
    // Sets the key's value, adding it at the end when new; true when that changed anything.
    static bool Put(const TSection &section, const QString &key, const QString &value);
    static void Materialize(const TSection &section);
    // The section's keys, or its "key=value" lines; empty when there is no such section.
    QStringList SectionLines(const QString &section, bool withValues) const;
    static void AddLine(const TSection &section, QByteArrayView line);
    void ParseInto(const QByteArray &bytes, bool keepPreamble);

    QByteArray FPreamble; // lines before the first header, "\r\n" after each
    std::vector<TSection> FSections;
    bool FModified = false;
};

// Splits a "key=value" line at its first "=".
QString LineName(const QString &line);
QString LineValue(const QString &line);

// The section a trimmed header line ("[name]") opens, exactly as the reader names it;
// whoever filters sections by name must use this, or a header the reader takes for
// one section can pass a filter as another.
QString IniHeaderName(QByteArrayView header);
// Section and key names compare as the reader compares them.
bool SameIniName(const QString &a, const QString &b);

} // namespace kivo
