#pragma once
#include "platform/inifile.h"

#include <functional>

namespace kivo {

// The configuration file of the working directory: what an empty fileName below means.
inline constexpr const char *DefaultConfigFile = "kivo2.ini";

// Access to the shared configuration file. Every change is one open-modify-write
// cycle under a process-wide mutex and a cross-process lock, and replaces the file
// atomically. Reading needs no lock: the file is only ever replaced whole.
// fileName empty means the configuration file of the working directory.
TIniFile ReadConfig(const QString &fileName = QString());

// Runs change on the current contents and writes the result back. durable: flush to
// the disk before the rename and the folder after it. Every write of kivo2.ini is
// durable: each replaces the whole file, so an unflushed one (on a file system that
// does not order data before a rename) can leave an empty configuration after a power
// cut; false is for measuring what the flush costs.
// Throws EKivoError when the file cannot be written or its lock (kivo2.ini.lock) cannot
// be taken; the old file is then untouched.
void UpdateConfig(const std::function<void(TIniFile &)> &change, bool durable = true,
                  const QString &fileName = QString());

// Holds both locks for a longer sequence (nested UpdateConfig calls reuse them).
// Throws EKivoError naming the lock file when the cross-process lock cannot be taken.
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
