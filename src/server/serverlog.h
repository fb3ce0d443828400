#pragma once
#include <QString>

namespace kivo::server {

// One line on standard error, "kivo-server: " first. Never give it a password or an
// Authorization header.
void Log(const QString &text);

} // namespace kivo::server
