#include "main_ui/kivoapplication.h"
#include "main_ui/kivoimages.h"
#include "main_ui/kivomainform.h"
#include "main_ui/messageboxprompter.h"
#include "platform/prompts.h"

#include <memory>

// The desktop program: the main window runs until it is closed.
int main(int argc, char **argv)
{
    kivo::TKivoApplication app(argc, argv);
    kivo::InitKivoResources();
    kivo::TMessageBoxPrompter prompter;
    kivo::SetPrompter(&prompter);
    int result = 1;
    try {
        kivo::Tkivoform form;
        form.showMaximized();
        result = app.exec();
    } catch (...) {
        // Start-up failed (for example an unreadable configuration file): say why.
        kivo::TKivoApplication::ReportCurrentException();
    }
    kivo::SetPrompter(nullptr);
    return result;
}
