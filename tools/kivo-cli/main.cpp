// kivo-cli: the command-line companion of kivo for IT staff and scripts.
#include "clicommand.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return kivo::cli::RunCli(arguments);
}
