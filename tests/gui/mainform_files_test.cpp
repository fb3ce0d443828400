// The main window and the configuration file: an idle window writes nothing, and
// reference data it cannot use does not keep it from starting.
#include "support/testaudits.h"
#include "support/foldersnapshot.h"
#include "support/guitest.h"

#include "main_ui/kivomainform.h"
#include "sync/kivosyncstatus.h"

#include <QLabel>

using namespace kivo;
using kivo::test::SaveTestAudit;
using kivo::test::SnapshotFolder;

namespace {

class MainFormFiles : public kivo::test::TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        kivo::test::WriteTestConfiguration();
        SaveTestAudit({.Session = "first", .Pass = 1});
        SaveTestAudit({.Session = "second", .Pass = 2, .Fail = 1});
    }
    // Shown, without a network address so the reporter stays quiet.
    std::unique_ptr<Tkivoform> Open()
    {
        TReporterOptions options;
        options.GetIP = [] { return QString(); };
        auto form = std::make_unique<Tkivoform>(options);
        form->resize(783, 600);
        form->show();
        QApplication::processEvents();
        return form;
    }
    static QString Text(QObject *root, const QString &name)
    {
        QLabel *l = Find<QLabel>(root, name);
        return l ? l->text() : QString("<missing>");
    }
    // The session names the list shows, in no particular order.
    static QStringList Listed(QObject *root)
    {
        QStringList names;
        for (int i = 0; QLabel *l = root->findChild<QLabel *>(QStringLiteral("session%1").arg(i)); ++i)
            names << l->text();
        names.sort();
        return names;
    }
};

} // namespace

// Both 5 s timers of an idle window, many times over: the folder stays byte for byte
// and file for file as it was (a rewrite by rename changes the inode).
TEST_F(MainFormFiles, IdleTimersWriteNothing)
{
    auto form = Open();
    ASSERT_EQ(Text(form.get(), "instancecount"), "Instance : 1");
    ASSERT_EQ(Listed(form.get()), QStringList({"first", "second"}));
    const auto before = SnapshotFolder(Dir());
    ASSERT_TRUE(before.count("kivo2.ini"));
    for (int tick = 0; tick < 12; ++tick) {
        AdvanceClock(5);
        form->instancecounttimerTimer();
        form->auditupdateTimer();
    }
    EXPECT_EQ(SnapshotFolder(Dir()), before);
    EXPECT_EQ(Text(form.get(), "instancecount"), "Instance : 1");

    // A list rebuild (a third audit appeared) reads every audit and writes nothing either.
    SaveTestAudit({.Session = "third", .Pass = 1});
    const auto withThird = SnapshotFolder(Dir());
    form->auditupdateTimer();
    EXPECT_EQ(Listed(form.get()), QStringList({"first", "second", "third"}));
    EXPECT_EQ(SnapshotFolder(Dir()), withThird);
    form->close();
}

// A pull brought an [HCP Types] key that is not a number: the window still starts,
// holds its instance number and lists every audit.
TEST_F(MainFormFiles, StartsWithAnHCPTypeKeyThatIsNoNumber)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("HCP Types", "Porter", "Porter"); });
    auto form = Open();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(Prompts.Texts.isEmpty()) << Prompts.Texts.join('\n').toStdString();
    EXPECT_EQ(Text(form.get(), "instancecount"), "Instance : 1");
    EXPECT_EQ(Listed(form.get()), QStringList({"first", "second"}));
    EXPECT_EQ(GetAuditCount(false), 2);
    form->close();
}
