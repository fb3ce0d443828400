/*
 * Turns an observer id into the name to display, with the sync method deciding whether the id is
 * used at all.
 */
#include "foundation/kivolookupauditorunit.h"

#include "deployment.h"
#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "platform/inifile.h"

namespace kivo {

QString LookupObserverName(const TIniFile &ini, const QString &observerId)
{
    if (ReadSyncMethod(ini) != smTalvenor)
        return ini.ReadString(cfg::Options, cfg::EmailAddress, QString::fromUtf8(deployment::SupportEmail));
    if (observerId == QLatin1String("0"))
        return QStringLiteral("admin");
    return ini.ReadString(cfg::Auditors, observerId, QStringLiteral("0"));
}

QString LookupObserverName(const QString &observerId)
{
    // Reads the configuration on each call; a caller with many ids passes an ini it already holds.
    return LookupObserverName(ReadConfig(), observerId);
}

} // namespace kivo
