/*
 * Turns list views into comparable text and serves modal dialogs from a timer, because a dialog
 * run in its own event loop blocks the code that opened it.
 */
#include "support/guitest.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

namespace kivo::test {

// Only top-level items are read, not their children. A missing view gives an empty list on top of
// the failure Find records.
QStringList TGuiTest::Rows(QObject *root, const QString &listName)
{
    auto *view = Find<QTreeWidget>(root, listName);
    if (!view)
        return {};
    QStringList rows;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < view->columnCount(); ++c)
            cells << view->topLevelItem(i)->text(c);
        rows << cells.join('|');
    }
    return rows;
}

void TGuiTest::WhenModalOpens(std::function<void(QWidget *)> action, int timeoutMs)
{
    auto timer = new QTimer;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action, elapsed, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal || elapsed->elapsed() > timeoutMs) {
            // Stopped before action runs, since action may spin the event loop and a live timer
            // would then fire again.
            timer->stop();
            timer->deleteLater();
            if (modal)
                action(modal);
            else
                ADD_FAILURE() << "no modal dialog opened";
        }
    });
    timer->start();
}

} // namespace kivo::test
