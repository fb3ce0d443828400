/*
 * Writes and reads files by name relative to the current folder, which SetUp makes the temporary
 * one, and extracts recorded progress texts.
 */
#include "support/kivotest.h"

#include "platform/codepage.h"

#include <QFile>

namespace kivo::test {

void TKivoTest::WriteLines(const QString &name, const QStringList &lines)
{
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The last line is ended too, so an empty list still writes one CR LF.
    f.write(ToCp1252(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")));
}

QByteArray TKivoTest::ReadBytes(const QString &name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QStringList ProgressTexts(const TRecordingProgress &progress)
{
    QStringList texts;
    for (const auto &line : progress.Lines)
        texts << line.Text;
    return texts;
}

} // namespace kivo::test
