// Any bytes as a configuration file (also as edited by hand: byte-order mark, blanks,
// comments): parse, read every section, rewrite, parse again.
#include "platform/inifile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    kivo::TIniFile ini = kivo::TIniFile::FromBytes(bytes);
    for (const QString &section : ini.Sections()) {
        const QStringList lines = ini.ReadSectionValues(section);
        for (const QString &key : ini.ReadSection(section)) {
            ini.ReadInteger(section, key, 0);
            ini.ReadBool(section, key, false);
            ini.ReadDateTime(section, key, 0);
        }
        (void)lines;
    }
    // What we write must read back to the same document, with every section and key.
    const QByteArray written = ini.ToBytes();
    const kivo::TIniFile back = kivo::TIniFile::FromBytes(written);
    if (back.ToBytes() != written || back.Sections() != ini.Sections())
        std::abort();
    for (const QString &section : ini.Sections())
        if (back.ReadSectionValues(section) != ini.ReadSectionValues(section))
            std::abort();
    return 0;
}
