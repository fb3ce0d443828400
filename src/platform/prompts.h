#pragma once
#include <QString>

namespace kivo {

enum class TPromptKind { Information, Warning, Error, Confirmation };
enum class TPromptButtons { OK, YesNo, YesCancel };
enum class TPromptAnswer { OK, Yes, No, Cancel };

// Every message box of the program goes through this, so tests answer and record them.
class TPrompter {
public:
    virtual ~TPrompter() = default;
    virtual TPromptAnswer Ask(TPromptKind kind, const QString &text, TPromptButtons buttons) = 0;
};

// The prompter in use. Without a window (CLI, core tests) the default writes the text
// to standard error and answers OK, No or Cancel: never the answer that changes data.
TPrompter &Prompter();
// Installs a prompter (not owned); nullptr restores the default.
void SetPrompter(TPrompter *prompter);

inline TPromptAnswer ShowMessage(TPromptKind kind, const QString &text)
{
    return Prompter().Ask(kind, text, TPromptButtons::OK);
}

} // namespace kivo
