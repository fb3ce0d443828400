/*
 * Checks, for a command that writes its result with -o, which targets it must refuse and which it
 * may write. ExpectOutputGuarded first fills the current folder with files, copies and links, then
 * notes their bytes through FileBytes, tries each forbidden target and compares the bytes again
 * after each run. Only then does it let the command succeed, once over an existing file with
 * --force and once into a new one. A registered audit must be there beforehand, and the folder is
 * left changed: a second audit, Far, stays registered and reports/kept.csv holds the command's
 * output.
 */
#pragma once
// The -o files of summary and export: what they never write over, and --force.
#include "tools/cli_test.h"

#include <QDir>
#include <QFile>

namespace kivo::test {

// A file that cannot be opened gives a marker and not empty bytes. The lock file below is empty,
// so its deletion would otherwise go unnoticed.
inline QByteArray FileBytes(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Runs command (with "-o TARGET" and maybe "--force" added) against every target the
// tool must refuse, in the current folder, which holds a registered audit imported
// before. Each refusal is exit 2 naming the target, with every file as it was.
inline void ExpectOutputGuarded(const QStringList &command)
{
    const QStringList registered = ReadConfig().ReadSectionValues(QStringLiteral("Audit Headers"));
    // An ASSERT in here ends only this helper; the calling test goes on with its next line.
    ASSERT_FALSE(registered.isEmpty());
    const QString audit = LineValue(registered.first());
    // The folder x exists so that targets like ./x/../kivo2.ini resolve, and a comparison of plain
    // names would miss them.
    QDir().mkdir("x");
    QDir().mkdir("reports");
    ASSERT_TRUE(QFile::copy(audit, "reports/far.kivo"));
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Far", "reports/far.kivo"); });
    // Other.kivo is in no header, so it is its file type that must protect it, while far.kivo is
    // also registered.
    WriteFile("Other.kivo", "another audit");
    WriteFile("Other.kivoautosave", "an autosave copy");
    WriteFile("Old.bak", "a backup");
    WriteFile("reports/kept.csv", "someone's file");
    WriteFile("kivo2.ini.lock", QByteArray());
    ASSERT_TRUE(QFile::link("kivo2.ini", "config-link.csv"));
    // A relative link target would be resolved from reports, where the audit is not, hence the
    // absolute path.
    ASSERT_TRUE(QFile::link(QDir::current().filePath(audit), "reports/audit-link.htm"));
    const QStringList watched = {"kivo2.ini", "kivo2.ini.lock", audit, "reports/far.kivo", "Other.kivo",
                                 "Other.kivoautosave", "Old.bak", "reports/kept.csv"};
    std::map<QString, QByteArray> before;
    for (const QString &name : watched)
        before[name] = FileBytes(name);

    const struct {
        QString target;
        // With true the refusal must hold even though --force is given; kept.csv alone goes
        // without it, to see the tool ask for it.
        bool force;
        const char *says;
    } refused[] = {
        {"kivo2.ini", true, "never written over"},
        {"./x/../kivo2.ini", true, "never written over"},
        {QDir::current().filePath("kivo2.ini"), true, "never written over"},
        {"config-link.csv", true, "never written over"},
        {"kivo2.ini.lock", true, "never written over"},
        {audit, true, "never written over"},
        {"reports/audit-link.htm", true, "never written over"},
        {"reports/far.kivo", true, "never written over"},
        {"Other.kivo", true, "never written over"},
        {"x/../Other.kivoautosave", true, "never written over"},
        {"Old.bak", true, "never written over"},
        {"New.kivo", true, "never written over"},
        {"reports/kept.csv", false, "--force"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.target.toStdString() + (c.force ? " --force" : ""));
        const TRun run = Cli(command + QStringList{"-o", c.target} + (c.force ? QStringList{"--force"} : QStringList{}));
        EXPECT_EQ(run.Code, 2);
        EXPECT_TRUE(run.Out.isEmpty()) << run.Out.constData();
        ExpectOneLineError(run, c.target);
        EXPECT_TRUE(run.Err.contains(c.says)) << run.Err.constData();
        // Comparing after every run ties a damaged file to the target being tried.
        for (const QString &name : watched)
            EXPECT_EQ(FileBytes(name), before[name]) << name.toStdString();
        EXPECT_FALSE(QFile::exists("New.kivo"));
    }
    // Must follow the loop, which expects kept.csv to have its first content.
    const TRun forced = Cli(command + QStringList{"-o", "reports/kept.csv", "--force"});
    EXPECT_EQ(forced.Code, 0) << forced.Err.constData();
    EXPECT_NE(FileBytes("reports/kept.csv"), before["reports/kept.csv"]);
    const TRun fresh = Cli(command + QStringList{"-o", "reports/new.out"});
    EXPECT_EQ(fresh.Code, 0) << fresh.Err.constData();
    EXPECT_TRUE(QFile::exists("reports/new.out"));
}

} // namespace kivo::test
