#pragma once
#include <QString>
#include <QStringList>

namespace kivo {

// Per-copy numbers kept in [Instance] of the configuration file: 0..MaxInstances,
// each with the date-time it was taken; entries older than two days expire.
inline constexpr int MaxInstances = 50;
inline constexpr double InstanceExpiryDays = 2.0;

// Chooses a free number given the lines of [Instance]: the lowest free one of 1..50,
// 0 only when the section is empty or 1..50 are all taken, -1 when all are taken.
int FindNextAvailableInstance(const QStringList &lines);
// Removes entries whose date-time is unparsable, 0, or more than two days old.
void CleanupInstancePool();
// Takes a number (stored in instanceCount and returned); 0 on any error.
int IncInstanceCount(int &instanceCount);
// Gives the number back; on any error instanceCount becomes 0.
void DecInstanceCount(int &instanceCount);

// What the main window shows before it ends the program when no number was free.
QString InstancePoolExhaustedMessage();

} // namespace kivo
