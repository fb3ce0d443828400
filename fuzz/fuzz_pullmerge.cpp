// Any bytes as a configuration pull answer: the merge must never touch the
// device-owned sections (registry, instance pool, settings).
#include "platform/inifile.h"
#include "sync/kivosyncpull.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray base =
        "[Sync]\r\nHost=http://10.0.0.5\r\nHash=abc\r\n[Options]\r\nEmailAddress=a@b\r\n"
        "[Audit Headers]\r\nS1=S1.kivo\r\n[Instance]\r\n0=46006.5\r\n[PCA]\r\n1=A|B\r\n";
    kivo::TIniFile ini = kivo::TIniFile::FromBytes(base);
    kivo::MergePulledConfiguration(ini, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const kivo::TIniFile before = kivo::TIniFile::FromBytes(base);
    for (const char *section : {"Sync", "Options", "Audit Headers", "Instance"})
        if (ini.ReadSectionValues(QString::fromLatin1(section)) != before.ReadSectionValues(QString::fromLatin1(section)))
            std::abort();
    return 0;
}
