#include "model/kivoobjectunit.h"
#include "platform/numberformat.h"
#include "storage/kivosyncpayload.h"
#include "platform/inifile.h"
#include "support/kivotest.h"

#include <QFile>
#include <QRegularExpression>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

class SyncPayloadTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // 12:00, exactly representable, so the differences below are exact
        PinClock(46371.5);
    }

    static TAuditRecord Row(int hcp, int letter, double lastModified)
    {
        TAuditRecord r;
        r.HCP = hcp;
        r.HCPLetter = letter;
        r.LastModified = lastModified;
        return r;
    }

    // Compares line by line, so a failure names the first line that differs. Numbers
    // are expected with ".", and written with the system's separator.
    static void ExpectLines(const QString &fileName, const QStringList &expected)
    {
        const QByteArray bytes = ReadBytes(fileName);
        ASSERT_TRUE(bytes.endsWith("\r\n")) << fileName.toStdString();
        QString text = QString::fromLatin1(bytes.chopped(2));
        if (DecimalSeparator() != QLatin1Char('.'))
            text.replace(QRegularExpression(QStringLiteral("(\\d)") + QRegularExpression::escape(QString(DecimalSeparator())) + QStringLiteral("(\\d)")), QStringLiteral("\\1.\\2"));
        const QStringList lines = text.split(QStringLiteral("\r\n"));
        for (qsizetype i = 0; i < qMin(lines.size(), expected.size()); ++i)
            ASSERT_EQ(lines.at(i), expected.at(i)) << "line " << i + 1;
        EXPECT_EQ(lines.size(), expected.size());
        EXPECT_FALSE(bytes.contains("\n\n")) << "a bare line feed";
    }
};

} // namespace

TEST_F(SyncPayloadTest, SmallAuditLineByLine)
{
    WriteLines("kivo2.ini", {"[HCP Types]", "12=Nurse", "7=Physician"});
    TAuditObj audit;
    audit.SetFileName("Ward 3.1");
    audit.SetComment("late");
    audit.SetDate(46000);
    audit.SetTime(0.4375);
    audit.SetPatientCareArea(268);
    audit.SetAuditor(711);
    audit.SetFacilityName("Hospital A");
    audit.SetPatientCareName("3 West");
    audit.SetStartTime(46371.25);

    TAuditRecord a = Row(2, 66, 46371.375); // type index 2 is server type 7, letter B
    a.BefPat = a.Rub = true;
    a.TimerStart = 46371.4375;
    a.TimerEnd = 46371.4376220703125;
    a.Notes = "first\r\n\r\nthird";
    a.Scratchpad = "pad";
    audit.SetRecord(1, 1, a);
    TAuditRecord b = Row(0, 65, 46371.25); // missed, with gloves; its type is the group's
    b.AftPat = b.Gloves = true;
    audit.SetRecord(1, 2, b);
    TAuditRecord untyped = Row(0, 65, 46371.5); // a group without type goes as type 0
    untyped.BefPat = untyped.Rub = true;
    untyped.Notes = "untyped";
    audit.SetRecord(3, 5, untyped);
    TAuditRecord last = Row(5, 65, 46371.5); // no fifth key: the index itself
    last.AftTps = last.Wash = true;
    audit.SetRecord(10, 13, last);
    audit.AddTransaction(2, 1, aaRub, "1");

    const QString fileName = ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), smStandalone, "a@b.org", mfIScrub);
    EXPECT_EQ(fileName, "Ward 3.1.talvenor");
    ExpectLines(fileName, {
        "[Data]",
        "1:1=7|1|1|46371.4375|46371.4376220703|0|0|0|0|0|0|1|0|0|0|0|0|0|46000.25|46000.125|",
        "1:2=7|1|0|0|0|0|1|0|0|0|0|0|0|1|1|0|0|0|46000.25|46000.25|",
        "10:1=0|0|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46000.25|46000|",
        "40:1=5|0|0|0|0|0|0|0|0|0|1|0|1|0|0|0|0|0|46000.25|46000|",
        "",
        "[Notes:1:1]",
        "0=first",
        "2=third",
        "",
        "[ScratchPad:1:1]",
        "0=pad",
        "",
        "[Notes:10:1]",
        "0=untyped",
        "",
        "[Transaction]",
        "0=1|0|19|late|46371.5|",
        "1=1|2|12|1|46371.5|",
        "",
        "[Sync]",
        "Email=a@b.org",
        "FileFormat=1",
        "",
        "[Header]",
        "OS=Windows",
        "Version=4.12.2",
        "ID=0",
        "Name=Ward 3.1",
        "Comment=late",
        "PCA=268",
        "ObserverID=711",
        "Created=46000.4375",
        "PCAName=3 West",
        "Facility=Hospital A",
        "Compliance=75",
        "Pass=3",
        "Sync Time=46371.5",
        "Total=4",
        "Elapsed Time=06 h ",
        "",
        "[HCP Types]",
        "12=Nurse",
        "7=Physician",
    });
}

TEST_F(SyncPayloadTest, SectionsAndKeysThatAreLeftOut)
{
    // no [HCP Types] in the configuration, no session name, no comment, no rows
    TAuditObj empty;
    const QString fileName = ConvertAuditToSync(empty, TReferenceData::FromDeviceConfig(), smStandalone, "", mfJustCleanYourHands);
    EXPECT_EQ(fileName, ".talvenor");
    const QByteArray bytes = ReadBytes(fileName);
    EXPECT_TRUE(bytes.startsWith("[Sync]\r\nFileFormat=2\r\n\r\n[Header]\r\nOS=Windows\r\nVersion=4.12.2\r\nID=0\r\nPCA=-1\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nCompliance=0\r\nPass=0\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nTotal=0\r\n"));
    EXPECT_FALSE(bytes.contains("HCP Types"));
    EXPECT_FALSE(bytes.contains("[Data]"));

    // row keys at the far ends of the grid; a scratchpad only on a group's first row
    TAuditObj audit;
    audit.SetFileName("K");
    TAuditRecord first = Row(1, 65, 46371.5);
    first.BefPat = true;
    first.Scratchpad = "group pad";
    audit.SetRecord(3, 5, first);
    audit.SetRecord(10, 13, Row(1, 65, 46371.5)); // no moment: its pad is not sent
    TAuditRecord corner = Row(0, 65, 46371.5);
    corner.AftPat = corner.Rub = true;
    corner.Scratchpad = "not a first row";
    audit.SetRecord(10, 16, corner);
    ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), smTalvenor, QString(), mfTalvenor);
    const QByteArray k = ReadBytes("K.talvenor");
    EXPECT_TRUE(k.contains("\r\n10:1=1|0|1|"));
    EXPECT_TRUE(k.contains("\r\n40:4=1|0|0|"));
    EXPECT_TRUE(k.contains("[ScratchPad:10:1]\r\n0=group pad\r\n"));
    EXPECT_FALSE(k.contains("ScratchPad:40"));
}

// A push that failed leaves its sync file; the audit may have changed before the next
// one (a row removed, a note shortened, a group's type changed). Whatever the leftover
// holds, and whichever session it names, the new file is exactly the audit's own, and
// sessions that differ only after a dot never share one.
TEST_F(SyncPayloadTest, ALeftoverIsReplacedWhole)
{
    TAuditObj audit;
    audit.SetFileName("Ward 3.1");
    TAuditRecord r = Row(1, 65, 46371.5);
    r.BefAsp = r.Rub = true;
    r.Notes = "short";
    audit.SetRecord(1, 1, r);
    const TReferenceData reference = TReferenceData::FromDeviceConfig();
    const QString name = ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor);
    ASSERT_EQ(name, "Ward 3.1.talvenor");
    const QByteArray clean = ReadBytes(name);
    const QStringList leftovers[] = {
        // the same session before an edit: a row since removed, a longer note, an old type
        {"[Data]", "1:1=9|0|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|1|1|", "1:2=1|0|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|1|1|",
         "", "[Notes:1:1]", "0=short", "1=a second line since removed", "", "[Extra]", "k=v", "", "[Header]",
         "Name=Ward 3.1", "Pass=2", "Total=2"},
        {"[Data]", "39:4=left|", "", "[Header]", "Name=Ward 3.2"},
        {"[Data]", "39:4=left|", "", "[Header]", "Name=ward 3.1"},
        {"[Data]", "39:4=left|"},
    };
    WriteLines("Ward 3.talvenor", {"[Data]", "38:4=dotless|", "", "[Header]", "Name=Ward 3.2"});
    for (const QStringList &leftover : leftovers) {
        SCOPED_TRACE(leftover.join(QLatin1Char(' ')).toStdString());
        WriteLines(name, leftover);
        EXPECT_EQ(ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor), name);
        EXPECT_EQ(ReadBytes(name), clean);
    }
    EXPECT_FALSE(clean.contains("dotless"));
    EXPECT_TRUE(clean.contains("\r\nName=Ward 3.1\r\n"));
}

// A note becomes one key per line, whatever the line ends; empty lines keep their
// number, and a final line break starts no line.
TEST_F(SyncPayloadTest, NoteLinesAreNumberedAcrossEveryKindOfLineBreak)
{
    WriteLines("kivo2.ini", {"[HCP Types]", "7=Physician"});
    const struct {
        const char *notes;
        QStringList keys;
    } cases[] = {
        {"one line", {"0=one line"}},
        {"a\r\nb\rc\nd", {"0=a", "1=b", "2=c", "3=d"}},
        {"a\r\r\nb", {"0=a", "2=b"}},
        {"a\n\rb", {"0=a", "2=b"}},
        {"ends with a break\r\n", {"0=ends with a break"}},
        {"\r\nafter an empty first line", {"1=after an empty first line"}},
        {"", {}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(QByteArray(c.notes).toStdString());
        TAuditObj audit;
        audit.SetFileName(QStringLiteral("N%1").arg(n++));
        TAuditRecord r = Row(1, 65, 46371.5);
        r.BefPat = r.Rub = true;
        r.Notes = QString::fromLatin1(c.notes);
        audit.SetRecord(1, 1, r);
        const TIniFile payload = TIniFile::Load(ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), smTalvenor, QString(), mfIScrub));
        EXPECT_EQ(payload.ReadSectionValues("Notes:1:1"), c.keys);
    }
}
