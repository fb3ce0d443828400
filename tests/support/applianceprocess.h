#pragma once
#include "support/listeningprocess.h"

namespace kivo::test {

// The built kivo-appliance (or another server that prints its port first) run as a
// child process in the current folder.
class TApplianceProcess : public TListeningProcess {
public:
    explicit TApplianceProcess(QString program = Program()) : TListeningProcess(std::move(program)) {}
    static QString Program();
};

} // namespace kivo::test
