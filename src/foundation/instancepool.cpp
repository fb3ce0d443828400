#include "foundation/instancepool.h"

#include "deployment.h"
#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/numberformat.h"

#include <QSet>
#include <exception>

namespace kivo {

namespace {
void CleanupIn(TIniFile &ini)
{
    const double now = Now();
    for (const QString &line : ini.ReadSectionValues(cfg::Instance)) {
        double taken = 0;
        if (!TryStrToFloat(LineValue(line), taken))
            taken = 0;
        if (taken == 0 || taken + InstanceExpiryDays < now)
            ini.DeleteKey(cfg::Instance, LineName(line));
    }
}
} // namespace

int FindNextAvailableInstance(const QStringList &lines)
{
    if (lines.isEmpty())
        return 0;
    QSet<int> taken;
    for (const QString &line : lines) {
        bool ok = false;
        const int n = LineName(line).trimmed().toInt(&ok);
        if (ok)
            taken.insert(n);
    }
    int result = -1;
    for (int n = 0; n <= MaxInstances; ++n) {
        if (!taken.contains(n))
            result = n;
        if (result > 0)
            break;
    }
    return result;
}

// Every write of the pool replaces the whole kivo2.ini, registry and settings included,
// so it is flushed like any other: unflushed, a power cut can leave an empty file.
void CleanupInstancePool()
{
    try {
        UpdateConfig(CleanupIn);
    } catch (const std::exception &) {
    }
}

int IncInstanceCount(int &instanceCount)
{
    try {
        // Steps 1 to 5 as one locked cycle, so two copies never take one number.
        UpdateConfig(
            [&](TIniFile &ini) {
                CleanupIn(ini);
                instanceCount = FindNextAvailableInstance(ini.ReadSectionValues(cfg::Instance));
                if (instanceCount >= 0)
                    ini.WriteDateTime(cfg::Instance, QString::number(instanceCount), Now());
            });
    } catch (const std::exception &) {
        instanceCount = 0;
    }
    return instanceCount;
}

void DecInstanceCount(int &instanceCount)
{
    if (instanceCount < 0)
        return; // held nothing: never delete a number another copy holds
    try {
        const QString key = QString::number(instanceCount);
        UpdateConfig([&](TIniFile &ini) { ini.DeleteKey(cfg::Instance, key); });
    } catch (const std::exception &) {
        instanceCount = 0;
    }
}

QString InstancePoolExhaustedMessage()
{
    return QStringLiteral("There are no more instance token's available to start kivo.\n\n"
                          "Either wait a few minutes for a token to be released and try again or contact toll free at ")
        + QString::fromUtf8(deployment::SupportPhone) + QStringLiteral(" or via email at ")
        + QString::fromUtf8(deployment::SupportEmail) + QStringLiteral(".\n\nShutting down kivo.");
}

} // namespace kivo
