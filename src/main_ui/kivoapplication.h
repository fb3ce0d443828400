#pragma once
#include <QApplication>

namespace kivo {

// The application's general error report: an exception that no operation caught is
// shown in a message box and the program keeps running. No exception may cross the
// event loop.
class TKivoApplication : public QApplication {
public:
    TKivoApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
    // Shows the report for the exception being handled (call from a catch block).
    static void ReportCurrentException();
};

} // namespace kivo
