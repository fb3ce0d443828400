#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>

// The layers of src/, lowest first. A folder includes its own headers and those of
// lower layers only; folders on one level (sync and reporting, sync_ui and audit_ui)
// do not include each other. The window folders make up kivoui, server kivoserver
// (above the core, beside the windows: neither includes the other), the others
// kivocore. Programs under tools/ include core folders and server, their own and
// tools/common, never a window folder.
namespace {

enum TLibrary { lCore, lUi, lServer };

struct TLayer {
    const char *Folder;
    int Level;
    TLibrary Library;
};

constexpr TLayer Layers[] = {
    {"platform", 0, lCore}, {"foundation", 1, lCore}, {"model", 2, lCore},
    {"storage", 3, lCore},  {"sync", 4, lCore},       {"reporting", 4, lCore},
    {"widgets", 5, lUi},    {"sync_ui", 6, lUi},      {"audit_ui", 6, lUi},
    {"main_ui", 7, lUi},    {"server", 5, lServer},
};

const TLayer *FindLayer(const QString &folder)
{
    for (const TLayer &layer : Layers)
        if (folder == QLatin1String(layer.Folder))
            return &layer;
    return nullptr;
}

QStringList LayerFolders(TLibrary library)
{
    QStringList out;
    for (const TLayer &layer : Layers)
        if (layer.Library == library)
            out << QString::fromLatin1(layer.Folder);
    out.sort();
    return out;
}

// The src/ folder a quoted include names, seen from the file's own folder: "a/b.h" is
// folder a, a bare name is the file's own folder when the header lies there, else the
// folder holding its template (deployment.h from deployment.h.in). Empty: not a header
// of src/ or of the file's own folder.
QString TargetFolder(const QDir &root, const QString &ownFolder, const QFileInfo &file,
                     const QString &include)
{
    if (include.contains(QLatin1Char('/'))) {
        const QString folder = include.section(QLatin1Char('/'), 0, 0);
        return FindLayer(folder) && QFileInfo::exists(root.filePath(QStringLiteral("src/") + include)) ? folder
                                                                                                   : QString();
    }
    if (QFileInfo::exists(file.dir().filePath(include)))
        return ownFolder;
    for (const TLayer &layer : Layers)
        if (QFileInfo::exists(root.filePath(QStringLiteral("src/%1/%2.in").arg(QLatin1String(layer.Folder), include))))
            return QString::fromLatin1(layer.Folder);
    return QString();
}

// One line per include of src/ and tools/ that goes up, sideways or nowhere known,
// and per file in a folder without a layer.
QStringList IncludeViolations(const QString &rootPath)
{
    static const QRegularExpression includeLine(QStringLiteral(R"re(^\s*#\s*include\s*"([^"]+)")re"));
    const QDir root(rootPath);
    QStringList out;
    for (const QString &top : {QStringLiteral("src"), QStringLiteral("tools")}) {
        QDirIterator it(root.filePath(top), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            const QString relative = root.relativeFilePath(file.filePath());
            const QStringList parts = relative.split(QLatin1Char('/'));
            const QString ownFolder = parts.size() > 2 ? parts[1] : QString();
            const bool program = top == QLatin1String("tools");
            const TLayer *own = program ? nullptr : FindLayer(ownFolder);
            if (ownFolder.isEmpty() || (!program && !own)) {
                out << relative + QStringLiteral(": folder has no layer");
                continue;
            }
            QFile f(file.filePath());
            if (!f.open(QIODevice::ReadOnly)) {
                out << relative + QStringLiteral(": cannot read");
                continue;
            }
            int lineNo = 0;
            while (!f.atEnd()) {
                ++lineNo;
                const auto match = includeLine.match(QString::fromUtf8(f.readLine()));
                if (!match.hasMatch())
                    continue;
                const QString include = match.captured(1);
                const QString target = TargetFolder(root, ownFolder, file, include);
                const TLayer *to = FindLayer(target);
                bool allowed = false;
                if (program && include.startsWith(QLatin1String("common/")))
                    // the tools' shared code, tools/common, below every program
                    allowed = QFileInfo::exists(root.filePath(QStringLiteral("tools/") + include));
                else if (target == ownFolder)
                    allowed = !target.isEmpty();
                else if (to && program)
                    allowed = to->Library != lUi;
                else if (to)
                    // the windows and the server are two programs' tops over one core
                    allowed = to->Level < own->Level && (to->Library == lCore || to->Library == own->Library);
                if (!allowed)
                    out << QStringLiteral("%1:%2 includes %3").arg(relative).arg(lineNo).arg(include);
            }
        }
    }
    out.sort();
    return out;
}

QString SourceDir() { return QStringLiteral(KIVO_SOURCE_DIR); }

std::string Lines(const QStringList &lines) { return lines.join(QLatin1Char('\n')).toStdString(); }

} // namespace

TEST(Layers, NoIncludeGoesUpOrSideways)
{
    const QStringList violations = IncludeViolations(SourceDir());
    EXPECT_TRUE(violations.isEmpty()) << Lines(violations);
}

TEST(Layers, EveryFolderOfSrcHasALayer)
{
    QStringList folders = QDir(SourceDir() + QStringLiteral("/src")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    folders.sort();
    QStringList table = LayerFolders(lCore) + LayerFolders(lUi) + LayerFolders(lServer);
    table.sort();
    EXPECT_EQ(Lines(folders), Lines(table));
}

// kivocore is exactly the folders without widgets and kivoui the window folders,
// each a glob of whole folders with no file-name filter.
TEST(Layers, LibrariesAreTheirFolders)
{
    QFile cmake(SourceDir() + QStringLiteral("/CMakeLists.txt"));
    ASSERT_TRUE(cmake.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(cmake.readAll());
    const auto globbed = [&](const QString &variable) {
        const QRegularExpression glob(QStringLiteral(R"(file\(GLOB %1 CONFIGURE_DEPENDS([^)]*)\))").arg(variable));
        const auto match = glob.match(text);
        EXPECT_TRUE(match.hasMatch()) << variable.toStdString();
        QStringList folders;
        static const QRegularExpression pattern(QStringLiteral(R"(src/([^/\s]+)/\*\.cpp)"));
        for (const auto &m : pattern.globalMatch(match.captured(1)))
            folders << m.captured(1);
        folders.sort();
        return folders;
    };
    EXPECT_EQ(Lines(globbed(QStringLiteral("KIVO_CORE_SOURCES"))), Lines(LayerFolders(lCore)));
    EXPECT_EQ(Lines(globbed(QStringLiteral("KIVO_UI_SOURCES"))), Lines(LayerFolders(lUi)));
    EXPECT_EQ(Lines(globbed(QStringLiteral("KIVO_SERVER_SOURCES"))), Lines(LayerFolders(lServer)));
    EXPECT_FALSE(text.contains(QStringLiteral("list(FILTER KIVO_CORE_SOURCES")));
}

// The checker itself, on a small tree: each case is one file with one include.
TEST(Layers, CheckerFindsEachKindOfViolation)
{
    struct TCase {
        const char *File;
        const char *Include;
        bool Allowed;
    };
    const TCase cases[] = {
        {"src/sync/a.cpp", "platform/p.h", true},
        {"src/sync/b.cpp", "sync/s.h", true},
        {"src/platform/c.cpp", "gen.h", true},          // generated from src/platform/gen.h.in
        {"src/foundation/d.cpp", "gen.h", true},
        {"src/platform/e.cpp", "foundation/f.h", false}, // up one layer
        {"src/sync/f.cpp", "reporting/r.h", false},      // sideways
        {"src/sync/g.cpp", "main_ui/m.h", false},
        {"src/audit_ui/h.cpp", "main_ui/m.h", false},
        {"src/audit_ui/i.cpp", "sync_ui/u.h", false},
        {"src/audit_ui/j.cpp", "widgets/w.h", true},
        {"src/sync/k.cpp", "platform/missing.h", false}, // no such header
        {"src/sync/l.cpp", "elsewhere.h", false},
        {"tools/cli/m.cpp", "local.h", true},
        {"tools/cli/n.cpp", "sync/s.h", true},
        {"tools/cli/o.cpp", "widgets/w.h", false},       // programs link the core only
        {"src/extra/p.cpp", "platform/p.h", false},      // folder without a layer
        {"src/server/q.cpp", "sync/s.h", true},
        {"src/server/r.cpp", "widgets/w.h", false},      // the server has no windows
        {"src/main_ui/s.cpp", "server/v.h", false},      // nor the windows a server
        {"tools/cli/t.cpp", "server/v.h", true},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    const auto write = [&](const QString &name, const QByteArray &text) {
        ASSERT_TRUE(root.mkpath(QFileInfo(root.filePath(name)).path()));
        QFile f(root.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    for (const char *header : {"src/platform/p.h", "src/platform/gen.h.in", "src/foundation/f.h", "src/sync/s.h",
                               "src/reporting/r.h", "src/main_ui/m.h", "src/sync_ui/u.h", "src/widgets/w.h",
                               "src/server/v.h", "tools/cli/local.h"})
        write(QString::fromLatin1(header), "#pragma once\n");
    QStringList expected;
    for (const TCase &c : cases) {
        write(QString::fromLatin1(c.File), QByteArray("// first line\n#include \"") + c.Include + "\"\n");
        if (QByteArray(c.File).startsWith("src/extra/"))
            expected << QStringLiteral("%1: folder has no layer").arg(QLatin1String(c.File));
        else if (!c.Allowed)
            expected << QStringLiteral("%1:2 includes %2").arg(QLatin1String(c.File), QLatin1String(c.Include));
    }
    expected.sort();
    EXPECT_EQ(Lines(IncludeViolations(dir.path())), Lines(expected));
}
