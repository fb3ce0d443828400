#pragma once
#include <QList>
#include <QStringList>

namespace kivo::tools {

// Rows of text as lines of columns aligned with two blanks between them.
QStringList TableLines(const QList<QStringList> &rows);

} // namespace kivo::tools
