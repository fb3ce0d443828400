#pragma once

class QWidget;

namespace kivo {

class TAuditObj;
class TKivoSettings;

// The main window's New command: the new audit dialog, then (on OK) the audit object
// is cleared and filled and the audit window records the session. True when the
// session ended with Stop, that is when an audit was saved and registered.
bool RunNewAuditSession(QWidget *parent, kivo::TAuditObj &auditObj, const kivo::TKivoSettings &settings);

// Start-up: every autosave copy left by a copy of the program that ended without Stop
// or Cancel (its session lock is not held) is offered for recovery; Yes saves it as a
// registered audit and removes the copy, No leaves it where it is.
void OfferUnfinishedAudits(QWidget *parent);

} // namespace kivo
