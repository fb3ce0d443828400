/*
 * Stamps new log entries from the program's clock, pinned or running.
 */
#include "model/kivotransactionunit.h"

#include "platform/clock.h"

namespace kivo {

TAuditTransactionObj::TAuditTransactionObj()
    : FTime(Now())
{
}

} // namespace kivo
