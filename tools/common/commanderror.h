#pragma once
// How a command of a tool ends: an exit status and, on failure, the one line printed on
// standard error.
#include <QString>
#include <stdexcept>

namespace kivo::tools {

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;   // the operation ran but did not succeed
inline constexpr int ExitBadInput = 2; // bad usage or bad input

class TCommandError : public std::runtime_error {
public:
    TCommandError(int exitCode, const QString &message)
        : std::runtime_error(message.toStdString()), FExitCode(exitCode), FMessage(message)
    {
    }
    int ExitCode() const { return FExitCode; }
    const QString &Message() const { return FMessage; }

private:
    int FExitCode;
    QString FMessage;
};

[[noreturn]] inline void BadInput(const QString &message) { throw TCommandError(ExitBadInput, message); }
[[noreturn]] inline void Failed(const QString &message) { throw TCommandError(ExitFailed, message); }

} // namespace kivo::tools
