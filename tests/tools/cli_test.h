#pragma once
// Running kivo-cli as a process from the tests, and what its tests share.
#include "platform/configfile.h"
#include "support/kivotest.h"
#include "support/listeningprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kivo::test {

using TRun = TProcessRun;

// A built tool (kivo-cli, kivo-server) run to its end.
inline TRun RunTool(const QString &tool, const QStringList &arguments, const QByteArray &input = QByteArray(),
                    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return RunProgram(QStringLiteral(KIVO_BINARY_DIR "/") + tool, arguments, input, environment);
}

// Reads what a child writes on its terminal until text appears or 10 s pass.
inline bool WaitFor(int terminal, const QByteArray &text, QByteArray &seen)
{
    QElapsedTimer t;
    t.start();
    while (!seen.contains(text) && t.elapsed() < 10000) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, n);
    }
    return seen.contains(text);
}

inline bool Echoes(int terminal)
{
    termios t{};
    return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Waits up to 5 s for a prompt to turn echo off (it does so right after writing itself;
// what is typed before is flushed).
inline bool WaitForNoEcho(int terminal)
{
    QElapsedTimer t;
    t.start();
    while (Echoes(terminal) && t.elapsed() < 5000)
        ::usleep(1000);
    return !Echoes(terminal);
}

inline TRun Cli(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    return RunTool(QStringLiteral("kivo-cli"), arguments, input);
}

// Every failure is one line on standard error that names the problem.
inline void ExpectOneLineError(const TRun &run, const QString &names, const QByteArray &tool = "kivo-cli")
{
    EXPECT_TRUE(run.Err.startsWith(tool + ": ")) << run.Err.constData();
    EXPECT_TRUE(run.Err.endsWith('\n'));
    EXPECT_EQ(run.Err.count('\n'), 1) << run.Err.constData();
    EXPECT_TRUE(QString::fromUtf8(run.Err).contains(names)) << run.Err.constData() << " should name " << names.toStdString();
}

// A command line that must fail: its exit status and what the error line names.
struct TErrorCase {
    QStringList Args;
    int Code;
    const char *Names;
};

// Each case fails with its status, prints nothing on standard output and one line
// naming the problem on standard error.
inline void ExpectErrors(const std::vector<TErrorCase> &cases, const QString &tool = QStringLiteral("kivo-cli"))
{
    for (const TErrorCase &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TRun run = RunTool(tool, c.Args);
        EXPECT_EQ(run.Code, c.Code);
        EXPECT_TRUE(run.Out.isEmpty()) << run.Out.constData();
        ExpectOneLineError(run, QString::fromUtf8(c.Names), tool.toUtf8());
    }
}

inline QJsonDocument Json(const QByteArray &text)
{
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return doc;
}

// Objects compared as their compact JSON text, so a failure shows the difference.
inline std::string Text(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(); }

inline void WriteFile(const QString &name, const QByteArray &bytes)
{
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// An audit in the shape of show --json, with what the file format must carry
// faithfully: texts outside ASCII, a note with a comma, quotes and a line break, two
// groups on different pages, a stopped timer, a running one and a log.
inline QJsonObject SampleAudit(const QString &session = QStringLiteral("H0711-C15L140537-2"))
{
    QJsonArray rows{
        QJsonObject{{"page", 1}, {"item", 1}, {"hcp", 2}, {"letter", 66}, {"befPat", true}, {"rub", true},
                    {"gloves", true}, {"timerStart", 40617.59}, {"timerEnd", 40617.59 + 7.0 / 86400},
                    {"notes", "Zoë, \"Pflege\"\r\nsecond line"}, {"scratchpad", "group pad"},
                    {"lastModified", 40617.6}},
        QJsonObject{{"page", 1}, {"item", 2}, {"aftPat", true}, {"wash", true}, {"rings", true}},
        QJsonObject{{"page", 3}, {"item", 5}, {"hcp", 1}, {"aftTps", true}, {"aftBfl", true}, {"nails", true},
                    {"bracelets", true}, {"timerStart", 40617.61}},
        QJsonObject{{"page", 10}, {"item", 16}, {"befAsp", true}, {"rub", true}, {"wash", true}},
    };
    QJsonArray log{
        QJsonObject{{"action", 4}, {"setting", "1"}, {"time", 40617.59}, {"page", 1}, {"item", 1}},
        QJsonObject{{"action", 19}, {"setting", "Spät – ok"}, {"time", 40617.595}, {"page", 1}, {"item", 0}},
    };
    return QJsonObject{{"session", session},     {"restored", true},     {"comment", "Spät – ok"},
                       {"facilityName", "Hospital A"}, {"facility", 268}, {"pcaName", "3 West"},
                       {"pca", 12},              {"observer", 711},      {"date", 40617.0},
                       {"time", 0.5868055555555556}, {"lastModified", 40617.7}, {"startTime", 40617.58},
                       {"momentMethod", 1},      {"rows", rows},         {"log", log}};
}

// RFC 4180 reader: quoted fields may hold commas, doubled quotes and line breaks;
// records end with CR LF.
inline QList<QStringList> ParseCsv(const QString &text, bool *wellFormed)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    bool fieldStarted = false;
    *wellFormed = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"' && !fieldStarted) {
            quoted = true;
            fieldStarted = true;
        } else if (c == ',') {
            record << field;
            field.clear();
            fieldStarted = false;
        } else if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                *wellFormed = false;
            record << field;
            records << record;
            record.clear();
            field.clear();
            fieldStarted = false;
            ++i;
        } else {
            if (c == '"' || c == '\n')
                *wellFormed = false;
            field += c;
            fieldStarted = true;
        }
    }
    if (quoted || fieldStarted || !record.isEmpty())
        *wellFormed = false; // the last record lacks its CR LF
    return records;
}

class CliTest : public TKivoTest {
protected:
    // A device's working folder always holds kivo2.ini (the program writes it at its
    // first start); the tool refuses a folder without one. Empty: the defaults.
    void SetUp() override
    {
        TKivoTest::SetUp();
        WriteFile("kivo2.ini", QByteArray());
    }
    // Imports the audit and returns the file name printed.
    QString Import(const QJsonObject &audit)
    {
        WriteFile("in.json", QJsonDocument(audit).toJson());
        const TRun run = Cli({"import", "in.json"});
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        return QString::fromUtf8(run.Out).trimmed();
    }
    static QStringList Registered() { return ReadConfig().ReadSection(QStringLiteral("Audit Headers")); }
    // A password file as the tools want it: readable by its owner only.
    static void WritePasswordFile(const QString &name, const QString &password)
    {
        WriteLines(name, {password});
        QFile::setPermissions(name, QFile::ReadOwner | QFile::WriteOwner);
    }
};


} // namespace kivo::test
