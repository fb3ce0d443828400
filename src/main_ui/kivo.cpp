#include "foundation/kivogetvariableunit.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%s %s\n", qPrintable(kivo::GetVariable(kivo::vtAppName)), kivo::VERSION);
    return 0;
}
