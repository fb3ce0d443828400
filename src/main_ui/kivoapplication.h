#pragma once
#include <QApplication>

class QSocketNotifier;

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

    // A logout, shutdown or kill (SIGTERM, SIGHUP, SIGINT) ends the program like a close:
    // an open audit is kept as its autosave copy, the windows close (the main window
    // returns its instance number and stops the reporter) and the event loop ends with
    // 128 + the signal's number. At the end of a desktop session the audit is written
    // as its autosave copy before the session manager may end the process.
    void HandleSystemShutdown();
    // Keeps every open audit as its autosave copy, closes the windows and ends the
    // event loop with status.
    void EndLikeAClose(int status);

private:
    QSocketNotifier *FSignalNotifier = nullptr;
    bool FEnding = false;
};

} // namespace kivo
