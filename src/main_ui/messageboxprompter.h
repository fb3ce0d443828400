#pragma once
#include "platform/prompts.h"

class QWidget;

namespace kivo {
// Shows prompts as message boxes over the active window.
class TMessageBoxPrompter : public TPrompter {
public:
    TPromptAnswer Ask(TPromptKind kind, const QString &text, TPromptButtons buttons) override;
};
}
