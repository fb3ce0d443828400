// An audit, its payload and its summary made from reference data given by the
// caller, as a server does: no configuration file is needed, read or made.
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "reporting/kivoauditsummaryunit.h"
#include "storage/kivosyncpayload.h"
#include "support/foldersnapshot.h"
#include "support/kivotest.h"

#include <QFile>

using namespace kivo;
using kivo::test::FileState;
using kivo::test::TFileState;
using kivo::test::TKivoTest;

namespace {

class GivenReferenceData : public TKivoTest {
protected:
    static TReferenceData Data()
    {
        TReferenceData data;
        data.HCPTypes = {"12=Nurse", "7=Physician"};
        data.Moments = {"BEFORE=Before patient", "ASEPTIC=Before aseptic", "FLUID=After fluid", "AFTER=After patient"};
        data.PCAList = {"268=Hospital A|3 West"};
        data.MomentMethod = mmFour_Moments_Method;
        return data;
    }

    struct TMade {
        std::vector<THCPTypeEntry> Types;
        QByteArray Payload;
        QStringList Summary;
    };

    // A Physician (position 2) who rubbed before touching the patient, and a Nurse who missed.
    static TMade Make()
    {
        const TReferenceData data = Data();
        TAuditObj audit(data);
        audit.SetFileName("Ward 3.1");
        audit.SetAuditor(711);
        audit.SetDate(EncodeDateTime(2026, 12, 15));
        audit.SetHCP(1, 2);
        audit.SetMomentState(1, 1, true);
        audit.SetWashState(1, wtRub, true);
        audit.SetHCP(5, 1);
        audit.SetMomentState(5, 4, true);
        audit.SetWashState(5, wtMissed, true);
        TMade made;
        made.Types = audit.HCPTypes();
        const QString payload = ConvertAuditToSync(audit, data, smTalvenor, QString(), mfTalvenor);
        ReadWholeFile(payload, made.Payload);
        QFile::remove(payload);
        made.Summary = AuditSummaryLines(audit, data, "kim");
        return made;
    }
};

TEST_F(GivenReferenceData, AuditPayloadAndSummaryNeedNoConfigurationFile)
{
    ASSERT_FALSE(QFile::exists("kivo2.ini"));
    const TMade made = Make();
    EXPECT_FALSE(QFile::exists("kivo2.ini"));
    EXPECT_FALSE(QFile::exists("kivo2.ini.lock"));

    ASSERT_EQ(made.Types.size(), 3u);
    EXPECT_EQ(made.Types[2].Text, "Physician");
    EXPECT_EQ(made.Types[2].ID, 7);
    // rows carry the server's identifier of their type, and the types go along
    EXPECT_TRUE(made.Payload.contains("\r\n1:1=7|")) << made.Payload.constData();
    EXPECT_TRUE(made.Payload.contains("\r\n2:1=12|")) << made.Payload.constData();
    EXPECT_TRUE(made.Payload.contains("[HCP Types]\r\n12=Nurse\r\n7=Physician\r\n")) << made.Payload.constData();
    const QString page = made.Summary.join('\n');
    EXPECT_TRUE(page.contains("Physician"));
    EXPECT_TRUE(page.contains("Nurse"));
    EXPECT_TRUE(page.contains(">ASEPTIC</font>")) << "the moments given head the columns";
    EXPECT_TRUE(page.contains("kim"));

    // a configuration file of the folder with other types and moments changes nothing
    WriteLines("kivo2.ini", {"[HCP Types]", "1=Porter", "2=Dietician", "[Moments]", "M1=a", "M2=b", "M3=c", "M4=d",
                             "M5=e", "[Auditors]", "711=rtolver"});
    const TFileState before = FileState("kivo2.ini");
    const TMade again = Make();
    EXPECT_EQ(again.Payload, made.Payload);
    EXPECT_EQ(again.Summary, made.Summary);
    ASSERT_EQ(again.Types.size(), made.Types.size());
    for (std::size_t i = 0; i < made.Types.size(); ++i) {
        EXPECT_EQ(again.Types[i].Text, made.Types[i].Text) << i;
        EXPECT_EQ(again.Types[i].ID, made.Types[i].ID) << i;
    }
    EXPECT_EQ(FileState("kivo2.ini"), before);
}

} // namespace
