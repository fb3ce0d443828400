#pragma once
// Passwords for the command-line tools: from a file or asked for on the terminal
// without echo, never from the command line, where other users could read them.
#include <QByteArray>
#include <QString>
#include <optional>

namespace kivo::tools {

// Reads one line from the controlling terminal (CR LF trimmed), with echo off when
// asked to; a signal that ends the tool at the prompt leaves the terminal echoing.
// False when there is no terminal to ask on.
bool AskTerminal(const QString &prompt, bool echo, QString &answer);

// The first line of a password file (CR LF trimmed); "-" is standard input. None when
// the file cannot be read. *exposed: other users can read the file.
std::optional<QByteArray> PasswordFileLine(const QString &file, bool *exposed);

} // namespace kivo::tools
