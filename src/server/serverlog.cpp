#include "serverlog.h"

#include <cstdio>

namespace kivo::server {

void Log(const QString &text)
{
    // one line, whatever the text holds: a user name from a request can carry a line
    // break or a terminal's escape sequence
    QString line = text;
    for (QChar &c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    std::fputs(("kivo-server: " + line + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace kivo::server
