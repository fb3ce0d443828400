#pragma once
#include "model/kivoobjectunit.h"

namespace kivo {

// Stores a comment without a log entry. The model logs every comment change; a
// comment read from a file or set by the demonstration fill is no edit by the
// auditor, so the entry SetComment appends is taken back out.
inline void StoreCommentUnlogged(TAuditObj &audit, const QString &comment)
{
    auto kept = audit.Transactions().Extract();
    audit.SetComment(comment);
    audit.Transactions().Clear();
    for (auto &entry : kept)
        audit.Transactions().Add(std::move(entry));
}

} // namespace kivo
