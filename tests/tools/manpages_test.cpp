// The manual pages name every command each program accepts, with its options.
#include "tools/cli_test.h"

#include <QRegularExpression>

using namespace kivo;
using namespace kivo::test;

namespace {

// The tag lines of a page's entries (the line after each .TP), as the reader sees
// them: without font changes and with plain hyphens.
QStringList Tags(const QString &page)
{
    QFile file(QStringLiteral(KIVO_SOURCE_DIR "/packaging/") + page);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    static const QRegularExpression fonts(QStringLiteral(R"(\\f[BIR])"));
    QStringList tags;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == QLatin1String(".TP"))
            tags << QString(lines[i + 1]).remove(fonts).replace(QLatin1String("\\-"), QLatin1String("-")).remove(
                QRegularExpression(QStringLiteral("^\\.[BIR]+ ")));
    return tags;
}

// The command names of a tool's --help, each padded to width before its summary.
QStringList Commands(const QString &tool, int width)
{
    const TRun help = RunTool(tool, {"--help"});
    EXPECT_EQ(help.Code, 0);
    const QString text = QString::fromUtf8(help.Out);
    QStringList names;
    for (const QString &line : text.section(QLatin1String("Commands:\n"), 1).section(QLatin1String("\n\n"), 0, 0).split('\n')) {
        QStringList words;
        for (const QString &word : line.mid(2, width).split(' ', Qt::SkipEmptyParts))
            if (word == word.toLower()) // operands are in capitals
                words << word;
        names << words.join(' ');
    }
    return names;
}

// The options of a command's usage line but the global ones.
QStringList Options(const QString &tool, const QString &command)
{
    const TRun help = RunTool(tool, command.split(' ') + QStringList{"--help"});
    EXPECT_EQ(help.Code, 0) << command.toStdString();
    static const QRegularExpression option(QStringLiteral(R"((?<=[\[ ])(--?[a-z][a-z-]*))"));
    QStringList options;
    for (const auto &match : option.globalMatch(QString::fromUtf8(help.Out).section('\n', 0, 0)))
        if (!QStringList{"--dir", "--data", "--database"}.contains(match.captured(1)))
            options << match.captured(1);
    return options;
}

} // namespace

TEST(ManPages, NameEveryCommandOfTheirProgramWithItsOptions)
{
    const struct {
        QString tool;
        QString page;
        int width;
    } programs[] = {{"kivo-server", "kivo-server/kivo-server.1", 24}, {"kivo-cli", "kivo/kivo-cli.1", 12}};
    for (const auto &p : programs) {
        SCOPED_TRACE(p.page.toStdString());
        const QStringList tags = Tags(p.page);
        const QStringList commands = Commands(p.tool, p.width);
        ASSERT_GE(commands.size(), 10);
        for (const QString &command : commands) {
            SCOPED_TRACE(command.toStdString());
            const auto tag = std::find_if(tags.begin(), tags.end(), [&](const QString &t) {
                for (const QString &part : t.split(QLatin1String(" | ")))
                    if (part == command || part.startsWith(command + ' '))
                        return true;
                return false;
            });
            ASSERT_NE(tag, tags.end()) << "no entry for it";
            for (const QString &option : Options(p.tool, command))
                EXPECT_TRUE(tag->contains(option)) << option.toStdString() << " missing from: " << tag->toStdString();
        }
    }
}
