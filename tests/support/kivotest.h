#pragma once
#include "platform/clock.h"
#include "platform/progress.h"
#include "platform/prompts.h"

#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <gtest/gtest.h>

namespace kivo::test {

// Answers prompts from a script and records every text shown.
class TScriptedPrompter : public TPrompter {
public:
    TPromptAnswer Ask(TPromptKind kind, const QString &text, TPromptButtons buttons) override
    {
        Kinds.push_back(kind);
        Texts << text;
        if (!Answers.empty()) {
            const TPromptAnswer a = Answers.front();
            Answers.pop_front();
            return a;
        }
        return buttons == TPromptButtons::OK ? TPromptAnswer::OK : TPromptAnswer::No;
    }
    std::deque<TPromptAnswer> Answers;
    std::vector<TPromptKind> Kinds;
    QStringList Texts;
};

// Each test runs in a fresh temporary working folder with a pinned clock and a
// scripted prompter; everything is restored afterwards.
class TKivoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        FOldDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FDir.path()));
        PinClock(EncodeDateTime(2026, 12, 15, 10, 15, 0));
        SetPrompter(&Prompts);
    }
    void TearDown() override
    {
        SetPrompter(nullptr);
        ReleaseClock();
        QDir::setCurrent(FOldDir);
    }
    QString Dir() const { return FDir.path(); }
    // Writes a file of the working folder from text lines joined with CR LF.
    static void WriteLines(const QString &name, const QStringList &lines);
    static QByteArray ReadBytes(const QString &name);

    TScriptedPrompter Prompts;

private:
    QTemporaryDir FDir;
    QString FOldDir;
};

// The texts of the recorded progress lines, in order.
QStringList ProgressTexts(const TRecordingProgress &progress);

} // namespace kivo::test
