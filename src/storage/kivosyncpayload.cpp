#include "storage/kivosyncpayload.h"

#include "foundation/elapsedtimeunit.h"
#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/inifile.h"
#include "platform/numberformat.h"
#include "storage/kivoauditfile.h"


namespace kivo {

namespace {
const QString &DataSection = syncfile::Data;
const QString &TransactionSection = syncfile::Transaction;
const QString &SyncSection = syncfile::Sync;
const QString &HeaderSection = syncfile::Header;

// Appends each field followed by the delimiter.
class TFields {
public:
    TFields &operator<<(const QString &field)
    {
        FText += field;
        FText += QLatin1Char(AUDITDELIMITER);
        return *this;
    }
    TFields &operator<<(int value) { return *this << QString::number(value); }
    TFields &operator<<(bool value) { return *this << BoolToStr(value); }
    TFields &operator<<(double value) { return *this << FloatToStr(value); }
    const QString &Text() const { return FText; }

private:
    QString FText;
};

// "group:position", e.g. "7:3" for page 2, item 11.
QString RowKey(int page, int item)
{
    return QString::number(TAuditObj::ConvertToGroup(page, item)) + QLatin1Char(':') +
           QString::number(TAuditObj::LookupSubGroup(item));
}

// One key per line of the text, numbered from 0; an empty line keeps its number but
// writes no key. A final line break ends the last line and starts none.
void WriteLines(TIniFile &ini, const QString &section, const QString &text)
{
    // Split by hand: a regular expression per row cost more than the rest of the row.
    int number = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        while (end < text.size() && text[end] != QLatin1Char('\r') && text[end] != QLatin1Char('\n'))
            ++end;
        ini.WriteString(section, QString::number(number++), text.mid(pos, end - pos));
        if (end == text.size())
            break;
        pos = end + (text[end] == QLatin1Char('\r') && end + 1 < text.size() && text[end + 1] == QLatin1Char('\n') ? 2 : 1);
    }
}

void WriteRows(TIniFile &ini, const TAuditObj &audit, const QStringList &hcpTypeLines)
{
    // The session time changes at most every millisecond: formatted again only then.
    double sessionTime = 0;
    QString sessionText;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const double now = audit.Date() + (Now() - audit.StartTime());
            if (sessionText.isEmpty() || now != sessionTime) {
                sessionTime = now;
                sessionText = FloatToStr(now);
            }
            if (audit.GetPassFailState(page, item, iAll) == pfIncomplete)
                continue;
            // A group without an HCP type goes out as type 0: its rows count in the audit's
            // figures, so the server must have them for its breakdowns to add up to them.
            const int hcpType = TAuditObj::ConvertToHCPTypeDBID(audit.GetHCPType(page, item), hcpTypeLines);
            const TAuditRecord &r = audit.GetRecord(page, item);
            TFields fields;
            fields << hcpType << audit.MapHCPLetter(page, item) << r.BefPat << r.TimerStart << r.TimerEnd
                   << r.BefAsp << r.AftPat << QStringLiteral("0") << QStringLiteral("0") << r.AftBfl << r.AftTps
                   << r.Rub << r.Wash << audit.GetMissedState(page, item) << r.Gloves << r.Nails << r.Bracelets
                   << r.Rings << sessionText << audit.Date() + (Now() - r.LastModified);
            const QString key = RowKey(page, item);
            ini.WriteString(DataSection, key, fields.Text());
            WriteLines(ini, syncfile::NotesPrefix + key, r.Notes);
            if (TAuditObj::LookupSubGroup(item) == 1)
                WriteLines(ini, syncfile::ScratchPadPrefix + key, r.Scratchpad);
        }
}

void WriteTransactions(TIniFile &ini, const TAuditObj &audit)
{
    int index = 0;
    for (const auto &entry : audit.Transactions()) {
        TFields fields;
        fields << entry->Page() << entry->Item() << int(entry->Action()) << entry->Setting() << entry->Time();
        ini.WriteString(TransactionSection, QString::number(index++), fields.Text());
    }
}

void WriteHeader(TIniFile &ini, const TAuditObj &audit, const TComplianceObj &compliance)
{
    ini.WriteString(HeaderSection, QStringLiteral("OS"), QStringLiteral("Windows"));
    ini.WriteString(HeaderSection, QStringLiteral("Version"), QString::fromLatin1(VERSION));
    ini.WriteInteger(HeaderSection, QStringLiteral("ID"), audit.ID());
    ini.WriteString(HeaderSection, QStringLiteral("Name"), audit.SessionName());
    ini.WriteString(HeaderSection, QStringLiteral("Comment"), audit.Comment());
    ini.WriteInteger(HeaderSection, QStringLiteral("PCA"), audit.PatientCareArea());
    ini.WriteInteger(HeaderSection, QStringLiteral("ObserverID"), audit.Auditor());
    ini.WriteFloat(HeaderSection, QStringLiteral("Created"), audit.Date() + audit.Time());
    ini.WriteString(HeaderSection, QStringLiteral("PCAName"), audit.PatientCareName());
    ini.WriteString(HeaderSection, QStringLiteral("Facility"), audit.FacilityName());
    ini.WriteFloat(HeaderSection, QStringLiteral("Compliance"), compliance.Total.Percentage);
    ini.WriteInteger(HeaderSection, QStringLiteral("Pass"), compliance.Total.Pass);
    ini.WriteFloat(HeaderSection, QStringLiteral("Sync Time"), Now());
    ini.WriteInteger(HeaderSection, QStringLiteral("Total"), compliance.Total.Total);
    ini.WriteString(HeaderSection, QStringLiteral("Elapsed Time"), ElapsedTimeShortFormat(Now() - audit.StartTime(), false));
}
} // namespace

QString SyncFileName(const TAuditObj &audit)
{
    // The whole session name: "Ward 3.1" and "Ward 3.2" are two audits, two files.
    return SessionFileName(audit.SessionName(), QLatin1String(SYNCEXT));
}

QString ConvertAuditToSync(const TAuditObj &audit, const TReferenceData &data, TSyncMethod syncMethod,
                           const QString &email, TkivoOutputFileFormats fileFormat)
{
    const QString fileName = SyncFileName(audit);
    // Always written from nothing: a leftover of a failed push may hold rows, note lines
    // or a group's old HCP type that the audit no longer has.
    TIniFile ini;
    WriteRows(ini, audit, data.HCPTypes);
    WriteTransactions(ini, audit);
    const TComplianceObj compliance = audit.GetCompliance(-1);
    if (syncMethod == smStandalone) {
        ini.WriteString(SyncSection, QStringLiteral("Email"), email);
        ini.WriteInteger(SyncSection, QStringLiteral("FileFormat"), fileFormat);
    }
    WriteHeader(ini, audit, compliance);
    for (const QString &line : data.HCPTypes)
        ini.WriteString(cfg::HCPTypes, LineName(line), LineValue(line));

    // One atomic write: the file on disk is the old leftover or the whole new payload.
    // No fsync: the file lives only until the push that follows.
    QString error;
    if (!WriteFileAtomically(fileName, ini.ToBytes(), false, &error))
        throw EKivoError(error);
    return fileName;
}

} // namespace kivo
