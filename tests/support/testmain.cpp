#include "main_ui/kivoapplication.h"

#include <csignal>
#include <gtest/gtest.h>

// One application object (with the general error report) for every test executable, offscreen unless told otherwise.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // a server may refuse a body before it is sent whole: the test's client then sees a
    // failed write, as curl and browsers do, rather than dying of the signal
    std::signal(SIGPIPE, SIG_IGN);
    kivo::TKivoApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
