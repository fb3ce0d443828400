#pragma once
#include <QString>

namespace kivo {

// Str zero-padded to Places digits, a space and Units; empty when Str <= 0.
QString CustomFormatStr(qint64 str, int places, const QString &units);
// A duration (days, sign ignored) in its two largest units, e.g. "01 m 05 s".
// The joining space stays when a unit is zero (" 07 s", "01 m "); a zero duration
// gives " ", or "0 s" when showBlankUpTime.
QString ElapsedTimeShortFormat(double elapsedTime, bool showBlankUpTime);

} // namespace kivo
