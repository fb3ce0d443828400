#include "main_ui/kivoapplication.h"

#include "platform/errors.h"
#include "platform/prompts.h"

#include <exception>

namespace kivo {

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

} // namespace kivo
