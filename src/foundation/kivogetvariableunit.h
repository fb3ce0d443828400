#pragma once
#include <QString>
#include <cstdint>

namespace kivo {

inline constexpr const char *VERSION = "4.12.2";

enum TVariableType : std::uint8_t {
    vtNone = 0,
    vtApp = 1,
    vtAppName = 2,
    vtURLHome = 3,
    vtSoftwareRelease = 4,
    vtBuildDate = 5,
    vtConfigurationFile = 6,
    vtDefaultDirectory = 7,
};

QString GetVariable(TVariableType variableType);
// Release text from the modification date of AppName (empty: the running program).
QString SoftwareRelease(const QString &appName, bool formated);
QString GetBuildDate(const QString &appName);
QString PadL(const QString &s, int len, const QString &fill);
inline QString BoolToStr(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

} // namespace kivo
