/*
 * Checks that exceptions leaving event handlers become prompts in the order they were thrown,
 * whether of the program's own type or a standard one, while the event loop lives on to fire a
 * later timer.
 */
#include "support/kivotest.h"

#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "platform/errors.h"

using kivo::test::TKivoTest;

class GeneralErrorReport : public TKivoTest {};

// An exception thrown from an event handler is shown and the event loop goes on.
TEST_F(GeneralErrorReport, UncaughtErrorIsShownAndTheProgramKeepsRunning)
{
    bool laterEventRan = false;
    QTimer::singleShot(0, [] { throw kivo::EKivoError("Invalid HCP type key \"x\""); });
    QTimer::singleShot(0, [] { throw std::runtime_error("disk full"); });
    QTimer::singleShot(5, [&] { laterEventRan = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return laterEventRan; }, 2000));
    // Stops here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(Prompts.Texts.size(), 2);
    EXPECT_EQ(Prompts.Texts[0], "Invalid HCP type key \"x\"");
    EXPECT_EQ(Prompts.Texts[1], "disk full");
    EXPECT_EQ(Prompts.Kinds[0], kivo::TPromptKind::Error);
}
