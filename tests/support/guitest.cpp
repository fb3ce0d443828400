#include "support/guitest.h"

#include <QElapsedTimer>
#include <QTimer>
#include <memory>

namespace kivo::test {

void TGuiTest::WhenModalOpens(std::function<void(QWidget *)> action, int timeoutMs)
{
    auto timer = new QTimer;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action, elapsed, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal || elapsed->elapsed() > timeoutMs) {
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
