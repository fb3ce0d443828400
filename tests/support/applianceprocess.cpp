/*
 * Points the listening-process helper at the kivo-appliance binary in the folder fixed at compile
 * time.
 */
#include "support/applianceprocess.h"

namespace kivo::test {

QString TApplianceProcess::Program()
{
    return QStringLiteral(KIVO_BINARY_DIR "/kivo-appliance");
}

} // namespace kivo::test
