/*
 * Builds a session name from observer, date and time and varies only the seconds until
 * SessionNameTaken finds one free. Nothing is reserved here: a returned name counts as taken only
 * once it is registered or one of its files exists.
 */
#include "storage/kivosessionname.h"

#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/inifile.h"
#include "storage/kivoauditfile.h"

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <numeric>

namespace kivo {

namespace {
// Seconds of the session name are drawn from 0..58, as the name has always been built.
constexpr int SecondsChoices = 59;
}

QChar SessionYearLetter(int year)
{
    // The second remainder keeps years before 2000 in range: 1999 gives -1, then 51, which is "z".
    const int k = ((year - 2000) % 52 + 52) % 52;
    return QLatin1Char(char(k < 26 ? 'A' + k : 'a' + (k - 26)));
}

bool SessionNameTaken(const TIniFile &ini, const QString &name)
{
    for (const char *ext : {KIVOEXT, AUTOSAVEEXT, BACKUPEXT})
        if (QFile::exists(SessionFileName(name, QLatin1String(ext))))
            return true;
    return ini.ValueExists(cfg::AuditHeaders, name);
}

QString GenerateSessionName(const TIniFile &ini, int observerId, double date, int hours, int minutes, int instance)
{
    const QDate d = QtFromDateTime(date).date();
    if (!d.isValid())
        return QString();
    // Observer 42 on 5 March 2026 at 14:07 gives "H0042-C05a1407".
    const QString prefix = QStringLiteral("H") + PadL(QString::number(observerId), 4, QStringLiteral("0")) +
                           QStringLiteral("-") + QLatin1Char(char(64 + d.month())) +
                           QStringLiteral("%1").arg(d.day(), 2, 10, QLatin1Char('0')) + SessionYearLetter(d.year()) +
                           QStringLiteral("%1%2").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0'));
    const QString suffix = QStringLiteral("-") + QString::number(instance);

    std::array<int, SecondsChoices> seconds;
    std::iota(seconds.begin(), seconds.end(), 0);
    // Shuffling the full list tries each second at most once, so the search ends after 59
    // candidates at the latest.
    std::shuffle(seconds.begin(), seconds.end(), *QRandomGenerator::global());
    for (int s : seconds) {
        const QString name = prefix + QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0')) + suffix;
        if (!SessionNameTaken(ini, name))
            return name;
    }
    return QString();
}

} // namespace kivo
