#pragma once
#include <QString>

namespace kivo {

class TIniFile;

// The observer name shown for an audit: in the standalone method the configured
// e-mail address, otherwise the [Auditors] entry of the id ("admin" for id "0",
// "0" for an unknown id). The first form reads the configuration file now.
QString LookupObserverName(const QString &observerId);
QString LookupObserverName(const TIniFile &ini, const QString &observerId);

} // namespace kivo
