#pragma once
// Passwords for the command-line tools: from a file or asked for on the terminal
// without echo, never from the command line, where other users could read them.
#include <QByteArray>
#include <QString>
#include <functional>

namespace kivo::tools {

// Reads one line from the controlling terminal (CR LF trimmed), with echo off when
// asked to; a signal that ends the tool at the prompt leaves the terminal echoing.
// False when there is no terminal to ask on.
bool AskTerminal(const QString &prompt, bool echo, QString &answer);

// The first line of a password file (CR LF trimmed); "-" is standard input, a relative
// name is taken in folder (empty: the current one). Bad input (TCommandError) naming the
// file as given and the system's reason when it cannot be read, or when that line is
// empty. A file other users can read gives warn a line to show: a warning, not a
// refusal, so that scripts that work today keep working.
QByteArray PasswordFromFile(const QString &file, const std::function<void(const QString &)> &warn,
                            const QString &folder = QString());

} // namespace kivo::tools
