/*
 * Shows the steps of a run and holds the run back long enough for each line to be read.
 * UpdateProgress may come from a helper thread; it hands the line to ShowLine on the UI thread and
 * blocks until that returns, so the pause after a line slows the run as well. Waiting on the UI
 * thread spins an event loop, which means that other events, closing this window included, are
 * handled in the middle of a step. An error line enlarges the window, and closing it restores the
 * small size.
 */
#include "sync_ui/kivosyncinprogressdialogbox.h"
#include "widgets/screenfit.h"

#include "widgets/backgroundcall.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace kivo {

namespace {
constexpr int ClientWidth = 320;
}

Tsyncinprogressdialog::Tsyncinprogressdialog(QWidget *parent)
    : QDialog(parent, Qt::Tool)
{
    setObjectName(QStringLiteral("syncinprogressdialog"));
    setWindowTitle(QStringLiteral("Sync In Progress"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    QWidget *body = ScrollableBody(this, QSize(ClientWidth, NormalHeight));
    body->setAutoFillBackground(true);
    body->setPalette(pal);
    FTitle = new QLabel(QStringLiteral("Sync in Progress"), body);
    QFont bold = FTitle->font();
    bold.setBold(true);
    FTitle->setFont(bold);
    FTitle->setGeometry(17, 6, 285, 18);

    syncstate = new QPlainTextEdit(body);
    syncstate->setObjectName(QStringLiteral("syncstate"));
    syncstate->setReadOnly(true);
    syncstate->setGeometry(17, 28, 285, 98);

    ProgressBar1 = new QProgressBar(body);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(17, 132, 285, 10);
    ProgressBar1->setVisible(false);

    Button1 = new QPushButton(QStringLiteral("Close"), body);
    Button1->setObjectName(QStringLiteral("Button1"));
    // The button spans 168 to 193 from the top: below NormalHeight (160) and so out of view, but
    // inside ErrorHeight (200). Its left edge is 320 - 18 - 75 = 227, which lines its right edge
    // up with the memo's at 302.
    Button1->setGeometry(ClientWidth - 18 - 75, 168, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &Tsyncinprogressdialog::Button1Click);

    Initialize(); // FormCreate
}

void Tsyncinprogressdialog::Initialize()
{
    FExpandOnError = false;
    ResizeScrollableBody(this, QSize(ClientWidth, NormalHeight));
}

void Tsyncinprogressdialog::SetExpandOnError(bool flag)
{
    // Passing false only clears the flag; shrinking the window is left to Initialize.
    if (flag)
        ResizeScrollableBody(this, QSize(ClientWidth, ErrorHeight));
    FExpandOnError = flag;
}

QStringList Tsyncinprogressdialog::Lines() const
{
    const QString text = syncstate->toPlainText();
    // Splitting an empty text would give one empty line instead of none.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void Tsyncinprogressdialog::UpdateProgress(const QString &text, int position, int total, bool error)
{
    RunOnUiThread([&] { ShowLine(text, position, total, error); });
}

void Tsyncinprogressdialog::ShowLine(const QString &text, int position, int total, bool error)
{
    if (error)
        SetExpandOnError(true);
    syncstate->appendPlainText(text);
    ProgressBar1->setValue(position);
    ProgressBar1->setMaximum(total);
    // A bar with the range 0 to 0 would turn into Qt's busy indicator, so a step without a total
    // hides it.
    ProgressBar1->setVisible(total > 0);
    repaint();
    Wait(FPauseMs);
}

void Tsyncinprogressdialog::Pause(int milliseconds)
{
    if (FPauseMs == 0)
        return;
    if (QThread::currentThread() != thread()) {
        // The UI thread goes on handling events while a helper thread waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    Wait(milliseconds);
}

// Waits while handling events, so the windows stay painted meanwhile.
void Tsyncinprogressdialog::Wait(int milliseconds)
{
    // Even without a pause, pending events are handled once, so the new line can be painted.
    if (milliseconds <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    QEventLoop pause;
    // Each wait has its own loop and its own timer, so a wait started inside another one ends only
    // itself.
    QTimer::singleShot(milliseconds, &pause, &QEventLoop::quit);
    pause.exec();
}

void Tsyncinprogressdialog::FormShow()
{
    // Clearing on show rather than on close leaves the lines of the last run readable through
    // Lines until the next show.
    syncstate->clear();
    if (QWidget *owner = parentWidget()) {
        const QRect r = owner->frameGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

void Tsyncinprogressdialog::showEvent(QShowEvent *event)
{
    // Comes before the base handler: the window has then been moved, and QDialog does not choose a
    // place for it.
    if (!event->spontaneous())
        FormShow();
    QDialog::showEvent(event);
}

void Tsyncinprogressdialog::Button1Click()
{
    // Hidden first, so that the shrinking is not seen.
    hide();
    Initialize();
}

// The title bar's close and Escape act like the Close button.
void Tsyncinprogressdialog::closeEvent(QCloseEvent *event)
{
    event->accept();
    Initialize();
}

void Tsyncinprogressdialog::reject()
{
    // QDialog::reject is not called, so no rejected signal goes out.
    Button1Click();
}

} // namespace kivo
