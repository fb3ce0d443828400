// kivo-server: the server kivo devices sync with, and its administration.
#include "servercommand.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return kivo::servercli::RunServerCli(arguments);
}
