// Any text as a sync payload: the reader must not crash, and whatever it reads must
// write back (at the payload's own sync time) and read again to the same audit.
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace kivo;

const QStringList HCPTypes = {"12=Nurse", "7=Physician", "3=Allied", "40=Student"};

// The writer puts its file in the working folder: a private folder, so the fuzzer's
// own folder is current between inputs (it reads its corpus by relative names).
const QString &WorkFolder()
{
    // The static folder is created at the first input and shared by later ones; QTemporaryDir
    // removes it when the process ends normally.
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    static const QString path = dir.path();
    return path;
}

// Makes a folder current for the lifetime of the object and puts the old one back in the
// destructor, so the early return on an unreadable payload restores it too.
class TInFolder {
public:
    explicit TInFolder(const QString &folder) : FOld(QDir::currentPath())
    {
        if (!QDir::setCurrent(folder))
            std::abort();
    }
    ~TInFolder() { QDir::setCurrent(FOld); }

private:
    QString FOld;
};

// Compares what a payload must carry through a round trip: the session fields, every observation
// record on every page, then the transaction log entry by entry in order.
bool SameAudit(const TAuditObj &a, const TAuditObj &b)
{
    if (a.SessionName() != b.SessionName() || a.Comment() != b.Comment() || a.ID() != b.ID()
        || a.PatientCareArea() != b.PatientCareArea() || a.Auditor() != b.Auditor()
        || a.FacilityName() != b.FacilityName() || a.PatientCareName() != b.PatientCareName() || a.Date() != b.Date()
        || a.Time() != b.Time() || a.StartTime() != b.StartTime() || a.MomentMethod() != b.MomentMethod())
        return false;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            if (!(a.GetRecord(page, item) == b.GetRecord(page, item)))
                return false;
    // Equal counts are settled first, so the index below is valid in both logs.
    if (a.Transactions().Count() != b.Transactions().Count())
        return false;
    for (int i = 0; i < a.Transactions().Count(); ++i) {
        const TAuditTransactionObj *x = a.Transactions().GetObject(i);
        const TAuditTransactionObj *y = b.Transactions().GetObject(i);
        if (x->Page() != y->Page() || x->Item() != y->Item() || x->Action() != y->Action()
            || x->Setting() != y->Setting() || x->Time() != y->Time())
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const TReferenceData reference = [] {
        TReferenceData data;
        data.HCPTypes = HCPTypes;
        return data;
    }();
    // A named object, because an unnamed temporary would switch the folder back at the end of this
    // very line.
    const TInFolder inFolder(WorkFolder());
    const TParsedSyncPayload first =
        ParseSyncPayload(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)), reference);
    // Text that is no payload is an ordinary outcome here; the checks below concern payloads that
    // did load.
    if (!first.Loaded)
        return 0;
    // The writer must stamp the payload's own time, or the SyncTime comparison at the end would
    // fail for a correct round trip.
    PinClock(first.SyncTime);
    const QString fileName = ConvertAuditToSync(*first.Audit, reference, first.SyncMethod, first.Email, first.FileFormat);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    const QString written = FromCp1252(file.readAll());
    // Closed before it is removed, since Windows refuses to delete an open file.
    file.close();
    QFile::remove(fileName);
    const TParsedSyncPayload second = ParseSyncPayload(written, reference);
    // Loaded is tested first because SameAudit dereferences the second audit.
    if (!second.Loaded || !SameAudit(*first.Audit, *second.Audit) || second.SyncTime != first.SyncTime
        || second.SyncMethod != first.SyncMethod || second.Email != first.Email || second.FileFormat != first.FileFormat)
        std::abort();
    return 0;
}
