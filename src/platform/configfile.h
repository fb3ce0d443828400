#pragma once
#include "platform/inifile.h"

#include <functional>

namespace kivo {

// Access to the shared configuration file. Every change is one open-modify-write
// cycle under a process-wide mutex and a cross-process lock, and replaces the file
// atomically. Reading needs no lock: the file is only ever replaced whole.
// fileName empty means the configuration file of the working directory.
TIniFile ReadConfig(const QString &fileName = QString());

// Runs change on the current contents and writes the result back. durable: flush to
// the disk before the rename (settings and registry); the instance pool's constant
// churn skips it, a lost pool entry after a power cut only frees a number early.
// Throws EKivoError when the file cannot be written; the old file is then untouched.
void UpdateConfig(const std::function<void(TIniFile &)> &change, bool durable = true,
                  const QString &fileName = QString());

// Holds both locks for a longer sequence (nested UpdateConfig calls reuse them).
class TConfigLock {
public:
    explicit TConfigLock(const QString &fileName = QString());
    ~TConfigLock();
    TConfigLock(const TConfigLock &) = delete;
    TConfigLock &operator=(const TConfigLock &) = delete;

private:
    QString FLockPath;
};

} // namespace kivo
