#pragma once
#include "support/listeningprocess.h"

namespace kivo::test {

// The built kivo-appliance run as a child process in the current folder.
class TApplianceProcess : public TListeningProcess {
public:
    TApplianceProcess() : TListeningProcess(Program()) {}
    static QString Program();
};

} // namespace kivo::test
