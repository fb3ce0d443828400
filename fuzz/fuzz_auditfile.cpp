// Any bytes as an audit file: the reader must not crash, run away or write outside the
// grid, and whatever it loads must save and load back to the same bytes.
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Objects take an instance number from the configuration file of the working
    // folder; two long-lived ones keep the run fast.
    static kivo::TAuditObj *first = new kivo::TAuditObj();
    static kivo::TAuditObj *second = new kivo::TAuditObj();
    first->ClearAll();
    const kivo::TComplianceObj result =
        kivo::LoadFromBytes(*first, QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!result.Loaded)
        return 0;
    const QByteArray written = kivo::AuditToBytes(*first);
    second->ClearAll();
    if (!kivo::LoadFromBytes(*second, written).Loaded || kivo::AuditToBytes(*second) != written)
        std::abort();
    return 0;
}
