#pragma once
// Where a command may write a file the user named with -o.
#include "clicommand.h"

#include <QString>

namespace kivo::cli {

inline const TOptionSpec ForceOption{"--force", {}, "Replace the -o file when it exists."};

// Bad input (exit 2, naming path) when path is the configuration file or its lock,
// an audit, autosave or backup file of the working folder, or a file the registry
// names, however it is spelled ("./x/../kivo2.ini", a symbolic link); also when the
// file exists and force is false.
void CheckOutputTarget(const QString &path, bool force);

} // namespace kivo::cli
