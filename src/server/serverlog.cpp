#include "serverlog.h"

#include <cstdio>

namespace kivo::server {

void Log(const QString &text)
{
    QString line = text;
    // one line, whatever the text holds (a user name can carry a line break)
    line.replace('\r', ' ').replace('\n', ' ');
    std::fputs(("kivo-server: " + line + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace kivo::server
