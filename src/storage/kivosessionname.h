#pragma once
#include <QChar>
#include <QString>

namespace kivo {

class TIniFile;

// 2000..2025 "A".."Z", 2026..2051 "a".."z", then round again: always a letter.
QChar SessionYearLetter(int year);

// A name is taken while it is registered or any of its files (audit, autosave copy,
// backup) exists in the working folder.
bool SessionNameTaken(const TIniFile &ini, const QString &name);

// "H", the observer in four digits, "-", month letter, two-digit day, year letter,
// hours, minutes, seconds, "-", the instance number. The seconds are picked at random
// among those whose name is still free; empty when none is (or the date is invalid).
QString GenerateSessionName(const TIniFile &ini, int observerId, double date, int hours, int minutes, int instance);

} // namespace kivo
