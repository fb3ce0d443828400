#pragma once
// What the campaign tests share: starting helper programs as plain processes, and
// the checks of a working folder that must hold after any crash or race.
#include <QDir>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace kivo::test {

// Under the sanitizers every program starts and runs several times slower; the
// campaigns there look for memory errors and take fewer rounds by default.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif
#else
inline constexpr bool SanitizedBuild = false;
#endif

// An integer from the environment, or fallback when unset or not a number.
int EnvInt(const char *name, int fallback);

// Starts program with arguments; standard input from stdinPath (empty: /dev/null),
// standard output and error into the files given (empty: /dev/null). -1 on failure.
pid_t Spawn(const QString &program, const QStringList &arguments, const QString &stdinPath = QString(),
            const QString &stdoutPath = QString(), const QString &stderrPath = QString());
// Waits for the process; returns its exit code, or -signal when a signal ended it.
int WaitFor(pid_t pid);

// A program of the build folder.
QString BuiltProgram(const QString &name);

// True when the file is an audit that loads and whose bytes are exactly what the
// loaded audit writes again: nothing cut off, nothing torn. why says what failed.
bool LoadsWhole(const QString &path, QString *why, QString *firstNote = nullptr);

// The invariants of the audit files and their registry in folder dir:
//  - every registered audit's file exists, or its backup or autosave copy does;
//  - every ".kivo" file is registered under its session name, or has a backup;
//  - every audit file, backup and autosave copy loads whole.
// Returns one line per violation.
QStringList CheckAuditFiles(const QDir &dir);

// Names of leftover temporary files of interrupted writes in dir.
QStringList TemporaryFiles(const QDir &dir);

} // namespace kivo::test
