#pragma once
#include <QByteArray>
#include <QString>

namespace kivo {
// Writes the whole file under a temporary name in the same folder and renames it over
// the target, so a killed process leaves the old or the new file, never a torn one.
// durable: flush the data to the disk before the rename and the folder after it
// (survives a power cut, costs two disk round trips). Returns false with a reason in error on failure; the target is
// then untouched.
bool WriteFileAtomically(const QString &path, const QByteArray &bytes, bool durable, QString *error = nullptr);

// Whole-file read; false when the file cannot be read, with the system's reason in
// *reason ("Permission denied").
bool ReadWholeFile(const QString &path, QByteArray &bytes, QString *reason = nullptr);
}
