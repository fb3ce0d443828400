/*
 * Checks how kivo2.ini turns into settings and back, and which value stands in when a key is
 * missing, malformed or out of range. Most tests write a small file, then ask either a
 * TKivoSettings object or the free getters. The object holds what LoadHost read until it is loaded
 * again, while the getters read the file at the call, so the two can differ after an outside
 * change. SaveHost writes the object's copy back and leaves sections it does not own alone. The
 * last tests need no file and cover the facility and area split, the host check and the demo date
 * format.
 */
#include "deployment.h"
#include "foundation/kivolookupauditorunit.h"
#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "support/kivotest.h"

#include <QDir>
#include <QFile>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {
// Taken from the deployment constant, so the expectations hold whatever support address is built
// in.
const QString Support = QString::fromUtf8(deployment::SupportEmail);

class SettingsTest : public TKivoTest {};
} // namespace

TEST_F(SettingsTest, LoadWithoutFileGivesDefaultsAndCreatesNothing)
{
    TKivoSettings s;
    // A fresh object says false but a load without the key says true, so code that skips LoadHost
    // sees a different rule.
    EXPECT_FALSE(s.EnforceUsernameMatching); // the value before loading
    s.LoadHost();
    EXPECT_EQ(s.HostName, "http://127.0.0.1");
    EXPECT_EQ(s.KeepBackFilesCount, 10);
    EXPECT_EQ(s.EmailAddress, Support);
    EXPECT_FALSE(s.MulipleInstanceEnabled);
    EXPECT_FALSE(s.WarnPendingAuditsOnExit);
    EXPECT_EQ(s.FileFormat, mfJustCleanYourHands);
    EXPECT_EQ(s.FSyncMethod, smTalvenor);
    EXPECT_EQ(s.FMomentMethod, mmFour_Moments_Method);
    EXPECT_TRUE(s.EnforceUsernameMatching);
    EXPECT_TRUE(s.HCPList.isEmpty());
    EXPECT_TRUE(s.PCAList.isEmpty());
    // The default method is smTalvenor. Only a standalone load rewrites Pages, so nothing here has
    // a reason to create the file.
    EXPECT_FALSE(QFile::exists("kivo2.ini"));
}

TEST_F(SettingsTest, SaveWritesEveryKeyInOneFileAndLoadReadsThemBack)
{
    // Audit Headers and Instance are not part of the settings and must survive the save. The type
    // 9 is the opposite case: it belongs to a list the save replaces, so it has to disappear.
    WriteLines("kivo2.ini", {"[Audit Headers]", "A 1=A 1.kivo", "[Instance]", "3=46006.5", "[HCP Types]", "9=Old"});
    TKivoSettings s;
    s.HostName = "https://appliance.local";
    s.KeepBackFilesCount = 25;
    s.EmailAddress = "me@example.org";
    s.MulipleInstanceEnabled = true;
    s.WarnPendingAuditsOnExit = true;
    s.FileFormat = mfIScrub;
    s.FSyncMethod = smTalvenor;
    s.FMomentMethod = mmTwo_Moments_Method;
    s.EnforceUsernameMatching = false;
    s.HCPList = QStringList{"1=Physician", "2=Nurse", "3=", "=nameless"};
    s.PCAList = QStringList{"268=Hospital A|3 West"};
    s.SaveHost();

    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadString("Audit Headers", "A 1", ""), "A 1.kivo");
    EXPECT_EQ(ini.ReadString("Instance", "3", ""), "46006.5");
    // the old list is replaced; a line without value or name leaves no key
    EXPECT_EQ(ini.ReadSectionValues("HCP Types"), (QStringList{"1=Physician", "2=Nurse"}));
    // Booleans are stored as digits, because the reader takes a value as true only if it starts
    // with 1.
    EXPECT_EQ(ini.ReadString("Options", "EnforceUsernameMatching", ""), "0");
    EXPECT_EQ(ini.ReadString("Sync", "Method", ""), "0");
    // A save in the appliance method must not add a page count. The standalone method would write
    // 10 here.
    EXPECT_FALSE(ini.ValueExists("Audit Configuration", "Pages"));

    // A second object is used so that the values can only come from the file, not from what s
    // still holds in memory.
    TKivoSettings back;
    back.LoadHost();
    EXPECT_EQ(back.HostName, s.HostName);
    EXPECT_EQ(back.KeepBackFilesCount, 25);
    EXPECT_EQ(back.EmailAddress, s.EmailAddress);
    EXPECT_TRUE(back.MulipleInstanceEnabled);
    EXPECT_TRUE(back.WarnPendingAuditsOnExit);
    EXPECT_EQ(back.FileFormat, mfIScrub);
    EXPECT_EQ(back.FMomentMethod, mmTwo_Moments_Method);
    EXPECT_FALSE(back.EnforceUsernameMatching);
    // Compared with the two lines that survive, not with s.HCPList, which was given four.
    EXPECT_EQ(back.HCPList, (QStringList{"1=Physician", "2=Nurse"}));
    EXPECT_EQ(back.PCAList, s.PCAList);
}

TEST_F(SettingsTest, EmptyHostRemovesKeySoTheDefaultReturns)
{
    WriteLines("kivo2.ini", {"[Sync]", "Host=http://10.0.0.5"});
    TKivoSettings s;
    s.LoadHost();
    // An empty host is saved as a missing key, not as an empty value.
    s.HostName.clear();
    s.SaveHost();
    EXPECT_FALSE(ReadConfig().ValueExists("Sync", "Host"));
    // Loading into the same object must overwrite the empty host, so a missing key has to assign
    // the default and not just leave the member as it is.
    s.LoadHost();
    EXPECT_EQ(s.HostName, "http://127.0.0.1");
}

TEST_F(SettingsTest, BooleansAreTrueOnlyWithALeadingOne)
{
    // The two options have opposite defaults, which tells "read as false" from "fell back". For
    // example "yes" gives false for both, so it was read; an empty value gives false and true, so
    // it counts as missing.
    struct {
        const char *stored; // nullptr: key missing
        bool multiple;      // default false
        bool enforce;       // default true
    } cases[] = {{"1", true, true},      {"0", false, false}, {"true", false, false},
                 {"10", true, true},     {"yes", false, false}, {"", false, true},
                 {nullptr, false, true}};
    for (const auto &c : cases) {
        QStringList lines{"[Options]"};
        if (c.stored)
            lines << QStringLiteral("MultipleInstance=%1").arg(c.stored) << QStringLiteral("EnforceUsernameMatching=%1").arg(c.stored);
        WriteLines("kivo2.ini", lines);
        TKivoSettings s;
        s.LoadHost();
        EXPECT_EQ(s.MulipleInstanceEnabled, c.multiple) << (c.stored ? c.stored : "(missing)");
        EXPECT_EQ(s.EnforceUsernameMatching, c.enforce) << (c.stored ? c.stored : "(missing)");
    }
}

TEST_F(SettingsTest, EnumerationsTakeTheLowByteAndBadNumbersTheDefault)
{
    // Numbers are cut to their low byte: 257 is 256 + 1 and gives 1, 514 is 2 * 256 + 2 and gives
    // 2, and -1 becomes 255. Sync method and file format keep such a byte even if it names
    // nothing, as 255 and 7 show. Text that is no whole number, such as "x", "2.5" or nothing,
    // gives the default.
    struct {
        const char *method, *format, *moment;
        TSyncMethod expectMethod;
        int expectFormat;
        TMomentMethod expectMoment;
    } cases[] = {
        {"1", "0", "1", smStandalone, mfTalvenor, mmFive_Moments_Method},
        {"257", "258", "514", smStandalone, mfJustCleanYourHands, mmTwo_Moments_Method},
        {"256", "x", "2.5", smTalvenor, mfJustCleanYourHands, mmFour_Moments_Method},
        {"-1", "7", "", TSyncMethod(255), 7, mmFour_Moments_Method},
    };
    for (const auto &c : cases) {
        WriteLines("kivo2.ini", {"[Sync]", QStringLiteral("Method=%1").arg(c.method), "[Options]",
                                 QStringLiteral("FileFormat=%1").arg(c.format), "[Audit Configuration]",
                                 QStringLiteral("MomentMethod=%1").arg(c.moment)});
        TKivoSettings s;
        s.LoadHost();
        EXPECT_EQ(s.FSyncMethod, c.expectMethod) << c.method;
        EXPECT_EQ(int(s.FileFormat), c.expectFormat) << c.format;
        EXPECT_EQ(s.FMomentMethod, c.expectMoment) << c.moment;
        EXPECT_EQ(GetCurrentMomentSetting(), c.expectMoment) << c.moment;
    }
}

// A pull can bring any value; every reader (the audit window's columns, the payload,
// the summary) must get a method that exists.
TEST_F(SettingsTest, MomentMethodThatNamesNoMethodIsFourMoments)
{
    // The low byte is taken first and checked afterwards: 258 becomes 2 and is the two moments
    // method, while 259 becomes 3, names no method and falls back to four moments. Checking the
    // range before the cut would turn 257 and 258 into four moments as well.
    const struct {
        const char *stored; // nullptr: no key
        TMomentMethod expect;
    } cases[] = {
        {"-1", mmFour_Moments_Method},  {"0", mmFour_Moments_Method},   {"1", mmFive_Moments_Method},
        {"2", mmTwo_Moments_Method},    {"3", mmFour_Moments_Method},   {"255", mmFour_Moments_Method},
        {"257", mmFive_Moments_Method}, {"258", mmTwo_Moments_Method},  {"259", mmFour_Moments_Method},
        {"five", mmFour_Moments_Method}, {"", mmFour_Moments_Method},    {nullptr, mmFour_Moments_Method},
    };
    for (const auto &c : cases) {
        // The Pages line keeps the section present, so the nullptr case tests a missing key and
        // not a missing section.
        QStringList lines{"[Audit Configuration]", "Pages=3"};
        if (c.stored)
            lines << QStringLiteral("MomentMethod=%1").arg(QLatin1String(c.stored));
        WriteLines("kivo2.ini", lines);
        TKivoSettings s;
        s.LoadHost();
        EXPECT_EQ(s.FMomentMethod, c.expect) << (c.stored ? c.stored : "(missing)");
        EXPECT_EQ(GetCurrentMomentSetting(), c.expect) << (c.stored ? c.stored : "(missing)");
        // The third way in takes a configuration that is already loaded. It must agree with the
        // settings object and the getter, or parts of one program would audit by different
        // methods.
        EXPECT_EQ(ReadMomentMethod(ReadConfig()), c.expect) << (c.stored ? c.stored : "(missing)");
    }
}

TEST_F(SettingsTest, LastPageFallsBackToTenOutsideOneToTen)
{
    // A value outside the range is not moved to the nearest bound: 0 and -3 give 10, not 1. The
    // row with 1 shows that the lower bound itself is accepted.
    struct {
        const char *pages; // nullptr: key missing
        int expected;
    } cases[] = {{"0", 10}, {"-3", 10}, {"11", 10}, {"3", 3}, {"1", 1}, {"10", 10}, {"abc", 10}, {nullptr, 10}};
    for (const auto &c : cases) {
        QStringList lines{"[Audit Configuration]", "AutoStopTimer=15"};
        if (c.pages)
            lines << QStringLiteral("Pages=%1").arg(c.pages);
        WriteLines("kivo2.ini", lines);
        EXPECT_EQ(GetLastPage(), c.expected) << (c.pages ? c.pages : "(missing)");
    }
    // Reads the file left by the last pass of the loop, where Pages is missing but its neighbour
    // in the section is still found.
    EXPECT_EQ(GetAutoStopDuration(), 15);
}

TEST_F(SettingsTest, StandaloneLoadAndSaveForceTenPagesApplianceLeavesThem)
{
    WriteLines("kivo2.ini", {"[Sync]", "Method=0", "[Audit Configuration]", "Pages=3"});
    // The raw bytes are kept, so a rewrite with equal values but another layout would also show.
    const QByteArray appliance = ReadBytes("kivo2.ini");
    TKivoSettings s;
    s.LoadHost();
    EXPECT_EQ(ReadBytes("kivo2.ini"), appliance); // loading in the appliance method writes nothing
    s.SaveHost();
    EXPECT_EQ(GetLastPage(), 3);

    WriteLines("kivo2.ini", {"[Sync]", "Method=1", "[Audit Configuration]", "Pages=3"});
    // With method 1 the load itself writes to the file: GetLastPage reads the file and now finds
    // 10 instead of 3.
    s.LoadHost();
    EXPECT_EQ(GetLastPage(), 10);
    // Puts another count behind the object's back. Without this the 10 written by the load would
    // still be there, and the check below could not tell whether SaveHost forces the pages too.
    UpdateConfig([](TIniFile &ini) { ini.WriteInteger("Audit Configuration", "Pages", 4); });
    s.SaveHost();
    EXPECT_EQ(GetLastPage(), 10);
}

TEST_F(SettingsTest, ReadsSeeTheFileAtTheMomentOfTheCall)
{
    TKivoSettings s;
    s.LoadHost();
    UpdateConfig([](TIniFile &ini) { ini.WriteInteger("Audit Configuration", "MomentMethod", 1); });
    // The member keeps the value from the load; only the getter sees the change.
    EXPECT_EQ(s.FMomentMethod, mmFour_Moments_Method);
    EXPECT_EQ(GetCurrentMomentSetting(), mmFive_Moments_Method);
}

TEST_F(SettingsTest, SaveRestoresTheListsLoadedAtStartUpOverAPull)
{
    WriteLines("kivo2.ini", {"[PCA]", "268=Hospital A|3 West", "[HCP Types]", "1=Physician"});
    TKivoSettings s;
    s.LoadHost();
    // Stands in for a pull that replaces the section while the object still holds the old list.
    UpdateConfig([](TIniFile &ini) {
        ini.EraseSection("PCA");
        ini.WriteString("PCA", "900", "Hospital Z|1 North");
    });
    // The save replaces the whole section, so key 900 is lost and 268 returns. Code that changes
    // these sections must therefore load the settings again before anyone saves them.
    s.SaveHost();
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), (QStringList{"268=Hospital A|3 West"}));
}

TEST_F(SettingsTest, UnreadableFileFailsLoadAndSaveButGettersUseDefaults)
{
    // A directory under the file's name exists but cannot be read or written as a file, which
    // makes both directions fail.
    ASSERT_TRUE(QDir().mkdir("kivo2.ini"));
    TKivoSettings s;
    EXPECT_THROW(s.LoadHost(), EKivoError);
    EXPECT_THROW(s.SaveHost(), EKivoError);
    // The getters have to give a usable answer here, so they swallow the error that LoadHost
    // passes on.
    EXPECT_EQ(GetLastPage(), 10);
    EXPECT_EQ(GetAutoStopDuration(), 0);
    EXPECT_EQ(GetCurrentMomentSetting(), mmFour_Moments_Method);
    EXPECT_EQ(LookupObserverName("0"), "admin");
}

TEST_F(SettingsTest, ObserverNameByMethod)
{
    // In the appliance method, which is also the one for a missing key, id 0 is "admin" even if
    // the list names it otherwise, and an unknown id gives the text "0". Methods 1 and 2 ignore
    // both id and list: they answer with the stored address, or the support address if there is
    // none.
    struct {
        QStringList file;
        const char *id;
        QString expected;
    } cases[] = {
        {{"[Auditors]", "0=zed", "711=rtolver"}, "0", "admin"},
        {{"[Auditors]", "711=rtolver"}, "711", "rtolver"},
        {{"[Auditors]", "711=rtolver"}, "712", "0"},
        {{"[Sync]", "Method=0", "[Auditors]", "711=rtolver"}, "711", "rtolver"},
        {{"[Sync]", "Method=1", "[Options]", "EmailAddress=unit@example.org", "[Auditors]", "711=rtolver"}, "711", "unit@example.org"},
        {{"[Sync]", "Method=1"}, "0", Support},
        {{"[Sync]", "Method=2"}, "711", Support},
    };
    for (const auto &c : cases) {
        WriteLines("kivo2.ini", c.file);
        EXPECT_EQ(LookupObserverName(c.id), c.expected) << c.file.join(' ').toStdString() << " / " << c.id;
        EXPECT_EQ(LookupObserverName(ReadConfig(), c.id), c.expected) << c.file.join(' ').toStdString() << " / " << c.id;
    }
}

TEST_F(SettingsTest, DemoConfigurationReplacesTheWholeFile)
{
    // An audit registration and an instance entry that must be gone afterwards, unlike after
    // SaveHost.
    WriteLines("kivo2.ini", {"[Audit Headers]", "A=A.kivo", "[Instance]", "2=46006"});
    PinClock(EncodeDateTime(2026, 12, 15, 14, 5, 9));
    WriteDemoConfiguration();
    const QByteArray bytes = ReadBytes("kivo2.ini");
    // Splitting at the line feed leaves the carriage return on each piece, hence the "\r" in the
    // expected lines.
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], "[Sync]\r");
    EXPECT_EQ(lines[1], "Host=127.0.0.1\r");
    // The day comes first, and 14:05:09 is written on the twelve-hour clock.
    EXPECT_EQ(lines[2], "Last=15/12/2026 02:05:09 PM\r");
    EXPECT_EQ(lines[3], "UserName=rtolver\r");
    EXPECT_TRUE(bytes.endsWith("274=65\r\n275=70\r\n"));
    // Pins the number of lines; together with the next check it rules out blank lines between
    // sections.
    EXPECT_EQ(bytes.count("\r\n"), 58);
    EXPECT_FALSE(bytes.contains("\r\n\r\n"));

    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.Sections(), (QStringList{"Sync", "Audit Configuration", "Moments", "PCA", "Auditors", "HCP Types", "Notes", "BENCHMARKS"}));
    EXPECT_EQ(ini.ReadDateTime("Sync", "Last", 0), 0); // not a number: reads as never synced
    EXPECT_EQ(ini.ReadSection("HCP Types").size(), 15);
    EXPECT_EQ(ini.ReadString("HCP Types", "14", ""), "PSA,PSW,PCA");
    EXPECT_EQ(ini.ReadString("Moments", "BEF-PAT/ENV", ""), "Before Initial Patient / Patient Environment Contact");
    EXPECT_EQ(GetLastPage(), 3);
    EXPECT_EQ(GetAutoStopDuration(), 15);
    EXPECT_EQ(LookupObserverName("709"), "sdanvik");
}

// The new audit dialog and kivo-cli name facility and area alike.
TEST(PCAValue, FacilityLeftOfTheBarAreaRightOfIt)
{
    // The first bar splits, so "A|B|C" gives "A" and "B|C". Without a bar the whole value is the
    // area. The facility is trimmed, but the area keeps its trailing space.
    struct {
        const char *value, *facility, *area;
    } cases[] = {
        {"Hospital A|3 West", "Hospital A", "3 West"},
        {" Hospital A |3 West ", "Hospital A", "3 West "},
        {"3 West", "", "3 West"},
        {"|ICU", "", "ICU"},
        {"A|B|C", "A", "B|C"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PCAFacilityName(c.value), c.facility) << c.value;
        EXPECT_EQ(PCAAreaName(c.value), c.area) << c.value;
    }
}

TEST(SettingsHost, LoopbackOrEmptyIsNotSetUp)
{
    TKivoSettings settings;
    // Scheme and port make no difference: a loopback address counts as not set up in either form.
    for (const char *host : {"", "http://127.0.0.1", "https://127.0.0.1:8443"}) {
        settings.HostName = host;
        EXPECT_FALSE(settings.HostSetUp()) << host;
    }
    settings.HostName = "https://appliance.example.org";
    EXPECT_TRUE(settings.HostSetUp());
}

TEST(DemoDateTime, TwelveHourClock)
{
    // Hour 0 is written as 12 AM and hour 12 as 12 PM, the two places where a plain remainder by
    // 12 would print 00. The date is 1 February, so swapped day and month would show.
    struct {
        int hour, minute, second;
        const char *text;
    } cases[] = {{0, 5, 9, "01/02/2027 12:05:09 AM"}, {9, 0, 0, "01/02/2027 09:00:00 AM"},
                 {12, 0, 0, "01/02/2027 12:00:00 PM"}, {23, 59, 59, "01/02/2027 11:59:59 PM"}};
    for (const auto &c : cases)
        EXPECT_EQ(FormatDemoDateTime(EncodeDateTime(2027, 2, 1, c.hour, c.minute, c.second)), c.text);
}
