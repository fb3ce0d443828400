// Reference data from the server with a key that is not a number: every reader
// that makes audit objects keeps working, and positions still name the right type.
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "reporting/kivoauditsummaryunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivosyncpayload.h"
#include "sync/kivosyncstatus.h"
#include "support/kivotest.h"

#include <QFile>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

class BadHCPTypeKey : public TKivoTest {
protected:
    // A registered audit with one observed Nurse (position 2 of the valid keys),
    // then a pull that puts a bad key before the Nurse.
    void SetUp() override
    {
        TKivoTest::SetUp();
        WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver", "[HCP Types]", "1=Physician", "2=Nurse"});
        TAuditObj audit;
        audit.SetFileName("H0711-L15a101500-1");
        audit.SetAuditor(711);
        audit.SetDate(EncodeDateTime(2026, 12, 15));
        audit.SetHCP(1, 2);
        audit.SetMomentState(1, 1, true);
        audit.SetWashState(1, wtRub, true);
        SaveAudit(audit, QStringLiteral(".kivo"));
        UpdateConfig([](TIniFile &ini) {
            ini.EraseSection("HCP Types");
            ini.WriteString("HCP Types", "1", "Physician");
            ini.WriteString("HCP Types", "Porter", "Porter");
            ini.WriteString("HCP Types", "2", "Nurse");
        });
    }
};

TEST_F(BadHCPTypeKey, ReporterCountAndSummaryStillWork)
{
    EXPECT_EQ(GetAuditCount(false), 1);

    const TSummaryResult summary = BuildAuditSummaryPageFromFile("H0711-L15a101500-1.kivo", "summary.html");
    ASSERT_TRUE(summary.Ok) << summary.Error.toStdString();
    const QByteArray page = ReadBytes("summary.html");
    EXPECT_TRUE(page.contains("Nurse")) << "the row's type by its position among the valid keys";
    EXPECT_FALSE(page.contains("Porter"));
}

// The payload names the row's type by the server's id of its position among the valid
// keys, and sends along only the types a server can look up.
TEST_F(BadHCPTypeKey, PayloadSendsOnlyValidTypes)
{
    TAuditObj audit;
    ASSERT_TRUE(LoadFromStream(audit, "H0711-L15a101500-1.kivo").Loaded);
    QByteArray payload;
    ASSERT_TRUE(ReadWholeFile(ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), smTalvenor, QString(),
                                                 mfTalvenor),
                              payload));
    EXPECT_TRUE(payload.contains("\r\n1:1=2|")) << payload.constData();
    EXPECT_TRUE(payload.contains("[HCP Types]\r\n1=Physician\r\n2=Nurse\r\n")) << payload.constData();
    EXPECT_FALSE(payload.contains("Porter"));
}

} // namespace
