/*
 * Turns a prompt request into a modal message box and its button back into a prompt answer. Kind
 * picks the icon and the button set picks the buttons; Ask blocks in exec until the user responds.
 */
#include "main_ui/messageboxprompter.h"

#include "foundation/kivogetvariableunit.h"

#include <QApplication>
#include <QMessageBox>

namespace kivo {

TPromptAnswer TMessageBoxPrompter::Ask(TPromptKind kind, const QString &text, TPromptButtons buttons)
{
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case TPromptKind::Warning: icon = QMessageBox::Warning; break;
    case TPromptKind::Error: icon = QMessageBox::Critical; break;
    case TPromptKind::Confirmation: icon = QMessageBox::Question; break;
    case TPromptKind::Information: icon = QMessageBox::Information; break;
    }
    QMessageBox::StandardButtons std = QMessageBox::Ok;
    if (buttons == TPromptButtons::YesNo)
        std = QMessageBox::Yes | QMessageBox::No;
    else if (buttons == TPromptButtons::YesCancel)
        std = QMessageBox::Yes | QMessageBox::Cancel;
    QMessageBox box(icon, GetVariable(vtAppName), text, std, QApplication::activeWindow());
    switch (box.exec()) {
    case QMessageBox::Yes: return TPromptAnswer::Yes;
    case QMessageBox::No: return TPromptAnswer::No;
    case QMessageBox::Cancel: return TPromptAnswer::Cancel;
    // An OK box ends here. With two buttons, a result matched by no case counts as the declining
    // answer, No or Cancel, never as Yes.
    default: return buttons == TPromptButtons::OK ? TPromptAnswer::OK
                  : buttons == TPromptButtons::YesNo ? TPromptAnswer::No : TPromptAnswer::Cancel;
    }
}

}
