#include "main_ui/kivoapplication.h"

#include "audit_ui/kivoauditform.h"
#include "platform/errors.h"
#include "platform/prompts.h"

#include <QDialog>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace kivo {

namespace {

// The signal handler may only write to a pipe; the UI thread reads it and does the work.
int SignalPipe[2] = {-1, -1};

void OnSignal(int signo)
{
    const int saved = errno;
    const char c = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &c, 1);
    errno = saved;
}

QList<Tkivoauditformwindow *> OpenAuditWindows()
{
    QList<Tkivoauditformwindow *> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *audit = qobject_cast<Tkivoauditformwindow *>(w); audit && audit->isVisible())
            windows << audit;
    return windows;
}

} // namespace

TKivoApplication::TKivoApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool TKivoApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportCurrentException();
        return false;
    }
}

void TKivoApplication::ReportCurrentException()
{
    QString text;
    try {
        throw;
    } catch (const EKivoError &e) {
        text = e.Message();
    } catch (const std::exception &e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = QStringLiteral("An unexpected error occurred.");
    }
    // A report must never throw out of here, whatever the prompter does.
    try {
        ShowMessage(TPromptKind::Error, text);
    } catch (...) {
    }
}

void TKivoApplication::HandleSystemShutdown()
{
    if (!FSignalNotifier && ::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        FSignalNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
        connect(FSignalNotifier, &QSocketNotifier::activated, this, [this] {
            char c = 0;
            if (::read(SignalPipe[0], &c, 1) == 1)
                EndLikeAClose(128 + int(c));
        });
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signo : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(signo, &action, nullptr);
    }
    // The session may still be cancelled, so the audit stays open; but it is on disk
    // before the session manager may end the process.
    connect(this, &QGuiApplication::commitDataRequest, this, [](QSessionManager &) {
        for (Tkivoauditformwindow *audit : OpenAuditWindows())
            audit->WriteAutosaveCopy();
    });
}

void TKivoApplication::EndLikeAClose(int status)
{
    if (FEnding)
        return;
    FEnding = true;
    for (Tkivoauditformwindow *audit : OpenAuditWindows())
        audit->LeaveForShutdown();
    // A question still open (Stop's, a message box) is answered as if declined, so its
    // caller changes nothing; this also ends one asked before the event loop runs.
    for (QWidget *w : topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible() && dialog->isModal())
            dialog->done(QDialog::Rejected);
    closeAllWindows();
    // Last, so that no quit from the last window closing decides the status; every
    // nested event loop ends too. Queued as well for a signal handled at start-up,
    // before the event loop runs.
    exit(status);
    QMetaObject::invokeMethod(this, [status] { exit(status); }, Qt::QueuedConnection);
}

} // namespace kivo
