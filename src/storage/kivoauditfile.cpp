#include "storage/kivoauditfile.h"

#include "foundation/kivogetvariableunit.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/numberformat.h"
#include "storage/kivoauditregistry.h"
#include "storage/mystreamobjectunit.h"

#include <QFile>
#include <QFileInfo>
#include <memory>

namespace kivo {

namespace {
// The eleven flags of a record, in file order.
constexpr bool TAuditRecord::*RecordFlags[] = {
    &TAuditRecord::BefPat, &TAuditRecord::BefAsp, &TAuditRecord::AftBfl, &TAuditRecord::AftPat,
    &TAuditRecord::AftTps, &TAuditRecord::Rub,    &TAuditRecord::Wash,   &TAuditRecord::Gloves,
    &TAuditRecord::Bracelets, &TAuditRecord::Nails, &TAuditRecord::Rings,
};
constexpr int RecordFixedSize = 4 * StreamIntSize + 11 * StreamIntSize + 3 * StreamExtendedSize + 2 * StreamIntSize;
constexpr int LogEntryFixedSize = 4 * StreamIntSize + StreamExtendedSize;
constexpr double FirstVersionWithLog = 1.1;
constexpr int GroupSize = 4;
constexpr int MaxSessionNameBytes = 200;

bool Observed(const TAuditObj &audit, int page, int item)
{
    return audit.GetPassFailState(page, item, iAll) != pfIncomplete;
}

// A group's HCP type and letter live on its first row, which may itself hold no
// moment; writing it whenever the group has an observation keeps them in the file.
bool RowWritten(const TAuditObj &audit, int page, int item)
{
    if (Observed(audit, page, item))
        return true;
    if (TAuditObj::LookupSubGroup(item) != 1)
        return false;
    for (int k = 1; k < GroupSize; ++k)
        if (Observed(audit, page, item + k))
            return true;
    return false;
}

void WriteRecord(QByteArray &s, int page, int item, const TAuditRecord &r)
{
    WriteStreamInt(s, page);
    WriteStreamInt(s, item);
    WriteStreamInt(s, r.HCP);
    WriteStreamInt(s, r.HCPLetter);
    for (bool TAuditRecord::*flag : RecordFlags)
        WriteStreamBoolean(s, r.*flag);
    WriteStreamExtended(s, r.TimerStart);
    WriteStreamExtended(s, r.TimerEnd);
    WriteStreamStr(s, r.Notes);
    WriteStreamStr(s, r.Scratchpad);
    WriteStreamExtended(s, r.LastModified);
}

// Reads one record whole; one naming a row outside the grid is dropped.
void ReadRecord(TReadStream &s, TAuditObj &audit)
{
    const int page = ReadStreamInt(s);
    const int item = ReadStreamInt(s);
    TAuditRecord r;
    r.HCP = ReadStreamInt(s);
    r.HCPLetter = ReadStreamInt(s);
    for (bool TAuditRecord::*flag : RecordFlags)
        r.*flag = ReadStreamBoolean(s);
    r.TimerStart = ReadStreamExtended(s);
    r.TimerEnd = ReadStreamExtended(s);
    r.Notes = ReadStreamStr(s);
    r.Scratchpad = ReadStreamStr(s);
    r.LastModified = ReadStreamExtended(s);
    audit.SetRecord(page, item, r);
}

// The version is a decimal number with a full stop whatever the system's locale.
bool ParseVersion(const QString &text, double &value)
{
    return !text.contains(QLatin1Char(',')) && TryStrToFloat(text, value);
}

TMomentMethod MomentMethodFromFile(int stored)
{
    switch (stored) {
    case mmFive_Moments_Method:
        return mmFive_Moments_Method;
    case mmTwo_Moments_Method:
        return mmTwo_Moments_Method;
    default:
        return mmFour_Moments_Method;
    }
}

// Session names from files are outside input: a separator must not take a file
// name out of the working directory. Names the program builds never hold one.
QString SafeSessionName(const QString &sessionName)
{
    QString name = sessionName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return name;
}
} // namespace

QString SessionNameProblem(const QString &sessionName)
{
    if (sessionName.isEmpty())
        return QStringLiteral("the session name is empty");
    for (const QChar c : sessionName)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the session name holds a control character (a line break, tab or NUL)");
    if (sessionName.front().isSpace() || sessionName.back().isSpace())
        return QStringLiteral("the session name begins or ends with a blank");
    if (sessionName.contains(QLatin1Char('=')))
        return QStringLiteral("the session name holds \"=\"");
    // ":" starts a path into the program's built-in resources, so ":x.kivo" would be
    // written to the disk but never read back from it
    if (QStringLiteral(";[#:").contains(sessionName.front()))
        return QStringLiteral("the session name begins with \"") + sessionName.front() + QStringLiteral("\"");
    if (sessionName.contains(QLatin1Char('/')) || sessionName.contains(QLatin1Char('\\')))
        return QStringLiteral("the session name holds \"/\" or \"\\\"");
    const QByteArray bytes = ToCp1252(sessionName);
    if (FromCp1252(bytes) != sessionName)
        return QStringLiteral("the session name holds characters outside Windows-1252");
    // Room for the longest extension and the temporary suffix of an atomic save within
    // the 255 bytes of a file name; less than the 255 bytes an audit file keeps.
    if (QFile::encodeName(sessionName).size() > MaxSessionNameBytes)
        return QStringLiteral("the session name is longer than 200 bytes");
    return QString();
}

void RequireStorableSessionName(const QString &sessionName)
{
    const QString problem = SessionNameProblem(sessionName);
    if (!problem.isEmpty())
        throw EKivoError(QStringLiteral("session ") + sessionName + QStringLiteral(" cannot be stored: ") + problem);
}

QString SessionFileName(const QString &sessionName, const QString &ext)
{
    return GetVariable(vtDefaultDirectory) + SafeSessionName(sessionName) + ext;
}

QString AuditFileName(const TAuditObj &audit, const QString &ext)
{
    return SessionFileName(audit.SessionName(), ext);
}

void SaveAudit(TAuditObj &audit, const QString &ext)
{
    RequireStorableSessionName(audit.SessionName());
    const QString fileName = AuditFileName(audit, ext);
    bool registeredHere = false;
    if (ext == QLatin1String(KIVOEXT)) {
        audit.StopAllTimers();
        registeredHere = TAuditRegistry::RegisteredAuditFile(audit.SessionName()).isEmpty();
        // Throws: an audit whose registration failed is not reported as saved.
        TAuditRegistry::RegisterSession(audit.SessionName());
    }
    audit.AddTransaction(0, audit.ActivePage(), aaSaveAudit, fileName);
    try {
        SaveToStream(audit, fileName);
    } catch (const EKivoError &) {
        // A first save that never reached the disk takes its registration back: a
        // key without a file would fail every sync and block saving it again later.
        if (registeredHere && !QFileInfo(fileName).isFile())
            TAuditRegistry::UnregisterAuditFile(audit.SessionName());
        throw;
    }
}

QByteArray AuditToBytes(const TAuditObj &audit)
{
    const TComplianceObj compliance = audit.GetCompliance(-1);

    bool written[MAXPAGES][OBSERVATIONSPERPAGE] = {};
    int records = 0;
    qsizetype textBytes = 0;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            if (RowWritten(audit, page, item)) {
                written[page - 1][item - 1] = true;
                ++records;
                const TAuditRecord &r = audit.GetRecord(page, item);
                textBytes += r.Notes.size() + r.Scratchpad.size();
            }
    for (const auto &entry : audit.Transactions())
        textBytes += entry->Setting().size();

    QByteArray s;
    s.reserve(512 + records * RecordFixedSize + audit.Transactions().Count() * LogEntryFixedSize + textBytes);
    WriteStreamStr(s, QLatin1String(AUDITFILEHEADER));
    WriteStreamStr(s, QLatin1String(AUDITFILEVERSION));
    WriteStreamBoolean(s, audit.Restored());
    WriteStreamStr(s, audit.SessionName());
    WriteStreamStr(s, audit.Comment());
    WriteStreamStr(s, audit.FacilityName());
    WriteStreamInt(s, audit.Facility());
    WriteStreamStr(s, audit.PatientCareName());
    WriteStreamInt(s, audit.PatientCareArea());
    WriteStreamInt(s, audit.Auditor());
    WriteStreamExtended(s, audit.Date());
    WriteStreamExtended(s, audit.Time());
    WriteStreamExtended(s, audit.LastModified());
    WriteStreamExtended(s, audit.StartTime());
    WriteStreamInt(s, audit.MomentMethod());
    WriteStreamInt(s, compliance.Total.Pass);
    WriteStreamInt(s, compliance.Total.Total);
    WriteStreamExtended(s, compliance.Total.Percentage);

    WriteStreamInt(s, records);
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            if (written[page - 1][item - 1])
                WriteRecord(s, page, item, audit.GetRecord(page, item));

    WriteStreamInt(s, audit.Transactions().Count());
    for (const auto &entry : audit.Transactions()) {
        WriteStreamInt(s, entry->Action());
        WriteStreamStr(s, entry->Setting());
        WriteStreamExtended(s, entry->Time());
        WriteStreamInt(s, entry->Page());
        WriteStreamInt(s, entry->Item());
    }
    return s;
}

void SaveToStream(const TAuditObj &audit, const QString &fileName)
{
    QString error;
    // Durable: the file is the only copy of what the auditor recorded.
    if (!WriteFileAtomically(fileName, AuditToBytes(audit), true, &error))
        throw EKivoError(error);
}

TComplianceObj LoadFromStream(TAuditObj &audit, const QString &fileName)
{
    QByteArray bytes;
    if (!ReadWholeFile(fileName, bytes)) {
        audit.ClearAll();
        return TComplianceObj();
    }
    return LoadFromBytes(audit, bytes);
}

TComplianceObj LoadFromBytes(TAuditObj &audit, QByteArrayView bytes)
{
    TComplianceObj result;
    if (bytes.isEmpty())
        return result;
    TReadStream s(bytes);
    if (ReadStreamStr(s) != QLatin1String(AUDITFILEHEADER))
        return result;
    const QString version = ReadStreamStr(s);

    audit.SetRestored(ReadStreamBoolean(s));
    audit.SetFileName(ReadStreamStr(s));
    audit.SetCommentUnlogged(ReadStreamStr(s));
    audit.SetFacilityName(ReadStreamStr(s));
    audit.SetFacility(ReadStreamInt(s));
    audit.SetPatientCareName(ReadStreamStr(s));
    audit.SetPatientCareArea(ReadStreamInt(s));
    audit.SetAuditor(ReadStreamInt(s));
    audit.SetDate(ReadStreamExtended(s));
    audit.SetTime(ReadStreamExtended(s));
    audit.SetLastModified(ReadStreamExtended(s));
    audit.SetStartTime(ReadStreamExtended(s));
    audit.SetMomentMethod(MomentMethodFromFile(ReadStreamInt(s)));

    // the stored total, not recomputed
    result.Total.Pass = ReadStreamInt(s);
    result.Total.Total = ReadStreamInt(s);
    result.Total.Percentage = ReadStreamExtended(s);

    // Every pass consumes at least one byte, so a count beyond the data ends with it.
    const int records = ReadStreamInt(s);
    for (int i = 0; i < records && !s.AtEnd(); ++i)
        ReadRecord(s, audit);

    double versionNumber = 0;
    if (!ParseVersion(version, versionNumber)) {
        audit.ClearAll();
        return TComplianceObj();
    }
    if (versionNumber >= FirstVersionWithLog) {
        const int entries = ReadStreamInt(s);
        TNList &log = audit.Transactions();
        log.Clear();
        for (int i = 0; i < entries && !s.AtEnd(); ++i) {
            auto entry = std::make_unique<TAuditTransactionObj>();
            // the action is a byte in memory, as it always was
            entry->SetAction(TAuditAction(std::uint8_t(ReadStreamInt(s))));
            entry->SetSetting(ReadStreamStr(s));
            entry->SetTime(ReadStreamExtended(s));
            entry->SetPage(ReadStreamInt(s));
            entry->SetItem(ReadStreamInt(s));
            log.Add(std::move(entry));
        }
    }
    result.Loaded = true;
    return result;
}

bool DeleteAudit(const TAuditObj &audit, const QString &ext)
{
    return QFile::remove(AuditFileName(audit, ext));
}

} // namespace kivo
