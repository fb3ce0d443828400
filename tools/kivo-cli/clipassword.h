#pragma once
// The credentials of a sync run, from the arguments or asked for on the terminal.
#include "clicommand.h"

namespace kivo::cli {

// --user, or asked for on the terminal; bad input when neither gives a name.
QString SyncUserName(const TArgs &args);
// The first line of --password-file, or asked for on the terminal without echo;
// bad input when neither gives a password.
QString SyncPassword(const TArgs &args);

} // namespace kivo::cli
