/*
 * Hands out the installed prompter, or a console one that prints the text and answers at once
 * without waiting for input.
 */
#include "platform/prompts.h"

#include <atomic>
#include <cstdio>

namespace kivo {
namespace {
class TConsolePrompter : public TPrompter {
public:
    TPromptAnswer Ask(TPromptKind, const QString &text, TPromptButtons buttons) override
    {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        switch (buttons) {
        case TPromptButtons::YesNo:
            return TPromptAnswer::No;
        case TPromptButtons::YesCancel:
            return TPromptAnswer::Cancel;
        case TPromptButtons::OK:
        default:
            return TPromptAnswer::OK;
        }
    }
};
TConsolePrompter consolePrompter;
// Null stands for the console prompter. The pointer is not owned, so an installed prompter must be
// replaced here before it is destroyed.
std::atomic<TPrompter *> current{nullptr};
} // namespace

TPrompter &Prompter()
{
    TPrompter *p = current.load();
    return p ? *p : consolePrompter;
}

void SetPrompter(TPrompter *prompter) { current.store(prompter); }

} // namespace kivo
