// Stop and start-up recovery when the audit cannot be registered, and the leftover
// autosave copies of audits that are already saved.
#include "support/guitest.h"

#include "audit_ui/kivoauditform.h"
#include "audit_ui/kivoauditsession.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <memory>

using namespace kivo;
using kivo::test::TGuiTest;

namespace {

const QString Session = QStringLiteral("H0711-L15a101507-2");
// Written by SetUp and again by UnblockRegistry, so after unblocking the file is back to its
// starting content, with no [Audit Headers] section. A later Registered check therefore can't
// succeed on an entry left from before.
const QStringList Config = {"[HCP Types]", "11=Nurse", "12=Physician", "[Audit Configuration]", "Pages=3",
                            "[PCA]", "268=Hospital A|3 West", "[Auditors]", "711=kim"};

class AuditSave : public TGuiTest {
protected:
    void SetUp() override
    {
        TGuiTest::SetUp();
        WriteLines(QStringLiteral("kivo2.ini"), Config);
        Audit = std::make_unique<TAuditObj>(TReferenceData::FromDeviceConfig()); // its HCP types from kivo2.ini
    }
    void TearDown() override
    {
        // The window goes first because it works on *Audit: Init receives the object by reference
        // and clicks change it.
        Window.reset();
        Audit.reset();
        TGuiTest::TearDown();
    }
    // A folder in place of kivo2.ini: registering fails, even for root.
    static void BlockRegistry()
    {
        ASSERT_TRUE(QFile::remove("kivo2.ini"));
        ASSERT_TRUE(QDir().mkdir("kivo2.ini"));
    }
    static void UnblockRegistry()
    {
        // rmdir removes nothing but an empty folder, so this step also fails if something was
        // written inside it.
        ASSERT_TRUE(QDir().rmdir("kivo2.ini"));
        WriteLines(QStringLiteral("kivo2.ini"), Config);
    }
    static bool Registered(const QString &session) { return ReadConfig().ValueExists("Audit Headers", session); }
    // Builds a small audit of its own, with type 1 and the first moment on row 1, and writes it
    // without opening a window. No window holds the session unless the test opens one itself.
    static void SaveCopy(const QString &session, const QString &ext)
    {
        TAuditObj audit;
        audit.SetFileName(session);
        audit.SetHCP(1, 1);
        audit.SetMomentState(1, 1, true);
        SaveAudit(audit, ext);
    }
    void OpenWithAnObservation()
    {
        // The name is set before Init because the autosave and audit files are named after it. The
        // type is chosen before the clicks, as a row's boxes stay disabled until its group has
        // one.
        Audit->SetFileName(Session);
        Window = std::make_unique<Tkivoauditformwindow>();
        Window->Init(*Audit, 3);
        Window->resize(1024, 768);
        Window->show();
        QApplication::processEvents();
        Find<QComboBox>(Window.get(), "hcptype1")->setCurrentIndex(1);
        Click(Window.get(), "befpat1");
        Click(Window.get(), "wash1");
        Window->backuptimerTimer();
        ASSERT_TRUE(Audit->GetRecord(1, 1).Wash);
        ASSERT_TRUE(QFile::exists(Session + ".kivoautosave"));
    }
    void Stop()
    {
        // The answer is arranged first, because the confirmation is modal and the click that opens
        // it returns after it has closed.
        WhenModalOpens([](QWidget *dialog) { Click(dialog, "okbutton"); });
        Click(Window.get(), "Button1");
    }
    std::unique_ptr<TAuditObj> Audit;
    std::unique_ptr<Tkivoauditformwindow> Window;
};

TEST_F(AuditSave, StopWhoseRegistrationFailsKeepsTheWindowTheDataAndTheAutosave)
{
    OpenWithAnObservation();
    Click(Window.get(), "befpat2"); // a second observation after the last autosave
    Click(Window.get(), "rub2");
    ASSERT_TRUE(Audit->GetRecord(1, 2).Rub);
    BlockRegistry();
    Stop();
    EXPECT_TRUE(Window->isVisible());
    ASSERT_EQ(Prompts.Texts.size(), 1);
    EXPECT_EQ(Prompts.Kinds[0], TPromptKind::Error);
    EXPECT_TRUE(Prompts.Texts[0].startsWith("The audit could not be saved to session " + Session)) << Prompts.Texts[0].toStdString();
    EXPECT_TRUE(Prompts.Texts[0].contains("could not be registered")) << Prompts.Texts[0].toStdString();
    TAuditObj copy;
    // The earlier autosave held row 1 alone, so a rub on row 2 shows that the failed Stop itself
    // wrote a fresh copy.
    ASSERT_TRUE(LoadFromStream(copy, Session + ".kivoautosave").Loaded);
    EXPECT_TRUE(copy.GetRecord(1, 2).Rub) << "the copy holds what was recorded up to Stop";
    EXPECT_FALSE(QFile::exists(Session + ".kivo")) << "no audit file that nothing lists";
    EXPECT_TRUE(Audit->GetRecord(1, 1).Wash);
    EXPECT_TRUE(Find<QCheckBox>(Window.get(), "wash1")->isChecked());

    UnblockRegistry();
    // The same window is stopped a second time, so the first failure must have left it able to
    // save.
    Stop();
    EXPECT_FALSE(Window->isVisible());
    EXPECT_TRUE(Registered(Session));
    EXPECT_TRUE(QFile::exists(Session + ".kivo"));
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
}

TEST_F(AuditSave, RecoveryWhoseRegistrationFailsKeepsTheAutosave)
{
    SaveCopy(Session, ".kivoautosave");
    BlockRegistry();
    Prompts.Answers = {TPromptAnswer::Yes};
    OfferUnfinishedAudits(nullptr);
    // Two prompts, one answer: the Yes goes to the recovery question at index 0, and the error at
    // index 1 needs none.
    ASSERT_EQ(Prompts.Texts.size(), 2);
    EXPECT_EQ(Prompts.Kinds[1], TPromptKind::Error);
    EXPECT_TRUE(Prompts.Texts[1].startsWith("The unfinished audit " + Session + " could not be saved"));
    EXPECT_TRUE(QFile::exists(Session + ".kivoautosave"));
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));

    UnblockRegistry();
    Prompts.Answers = {TPromptAnswer::Yes};
    OfferUnfinishedAudits(nullptr);
    EXPECT_TRUE(Registered(Session));
    EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
}

// A copy whose audit is saved (".kivo") or synced (".bak") goes without a question,
// unless a running window still holds its session.
TEST_F(AuditSave, LeftoverCopiesOfSavedAuditsAreRemoved)
{
    SaveCopy("Saved", ".kivo");
    SaveCopy("Saved", ".kivoautosave");
    SaveCopy("Synced", ".kivoautosave");
    ASSERT_TRUE(QFile::copy("Saved.kivo", "Synced.bak"));
    SaveCopy(Session, ".kivo");
    OpenWithAnObservation(); // its window holds the session, with a copy beside the .kivo

    OfferUnfinishedAudits(nullptr);
    EXPECT_TRUE(Prompts.Texts.isEmpty()) << Prompts.Texts.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists("Saved.kivoautosave"));
    EXPECT_FALSE(QFile::exists("Synced.kivoautosave"));
    EXPECT_TRUE(QFile::exists(Session + ".kivoautosave"));
    // Synced had a .bak and no .kivo, so it must not be listed, while the two sessions that have a
    // .kivo are.
    EXPECT_EQ(ReadConfig().ReadSection("Audit Headers"), (QStringList{"Saved", Session}));

    // Once the backup is pruned nothing is offered again.
    ASSERT_TRUE(QFile::remove("Synced.bak"));
    // With the .bak and the copy both gone, nothing is left of Synced. Had the first call kept the
    // copy, it would now look like an unfinished audit and raise a question.
    OfferUnfinishedAudits(nullptr);
    EXPECT_TRUE(Prompts.Texts.isEmpty());
}

} // namespace
