/*
 * Pins the exact results of small helpers: names looked up by variable type, left padding, boolean
 * text, file search and file dates. The file tests write their own files under relative names, so
 * they count on a folder that starts without them.
 */
#include "foundation/kivogetvariableunit.h"
#include "platform/files.h"
#include "platform/numberformat.h"
#include "support/kivotest.h"

#include <QFile>
#include <cmath>

using namespace kivo;
using kivo::test::TKivoTest;

TEST(GetVariable, NamesAndFolders)
{
    struct {
        TVariableType type;
        const char *expected;
    } cases[] = {{vtNone, ""}, {vtApp, "kivo"}, {vtAppName, "kivo"}, {vtConfigurationFile, "kivo2.ini"}, {vtDefaultDirectory, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(GetVariable(c.type), c.expected) << int(c.type);
    EXPECT_FALSE(GetVariable(vtURLHome).isEmpty());
    EXPECT_EQ(GetVariable(vtDefaultDirectory) + "Ward 3.kivo", "Ward 3.kivo");
    EXPECT_STREQ(VERSION, "4.12.2");
}

TEST(GetVariable, PadLAndBoolToStr)
{
    // PadL adds the fill whole until the length is reached, so it can overshoot: "5" to 4 with
    // "ab" grows from 1 to 3 to 5 characters. An empty fill returns the text as it is, and longer
    // text is not cut.
    struct {
        const char *s;
        int len;
        const char *fill, *expected;
    } cases[] = {{"7", 2, "0", "07"}, {"123", 2, "0", "123"}, {"", 3, "0", "000"}, {"5", 4, "ab", "abab5"}, {"5", 3, "", "5"}};
    for (const auto &c : cases)
        EXPECT_EQ(PadL(c.s, c.len, c.fill), c.expected) << c.s << "/" << c.len;
    EXPECT_EQ(BoolToStr(true), "1");
    EXPECT_EQ(BoolToStr(false), "0");
}

class FilesTest : public TKivoTest {};

TEST_F(FilesTest, FindFilesAppendsMatchesAndKeepsTheList)
{
    QStringList list{"kept"};
    FindFiles("*.bak", list);
    EXPECT_EQ(list, QStringList{"kept"});
    WriteLines("A.bak", {"x"});
    WriteLines("B.kivo", {"x"});
    FindFiles("*.bak", list);
    EXPECT_EQ(list, (QStringList{"kept", "A.bak"}));
}

TEST_F(FilesTest, ReleaseAndBuildDateFromTheFileDate)
{
    EXPECT_EQ(GetFileLastModifiedDate("missing.exe"), 0);
    WriteLines("prog", {"x"});
    QFile f("prog");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2012, 1, 5), QTime(18, 0)), QFileDevice::FileModificationTime));
    f.close();
    // 18:00 is three quarters of a day, so the build date, which is the day count times 100 with
    // the rest cut off, ends in 75.
    const double d = EncodeDateTime(2012, 1, 5, 18, 0);
    EXPECT_DOUBLE_EQ(GetFileLastModifiedDate("prog"), d);
    EXPECT_EQ(SoftwareRelease("prog", true), "2.1.5");
    EXPECT_EQ(SoftwareRelease("prog", false), FloatToStr(d));
    EXPECT_EQ(GetBuildDate("prog"), QString::number(qint64(std::trunc(d * 100))));
    EXPECT_EQ(GetBuildDate("PROG"), GetBuildDate("prog")); // the name is lower-cased
    // A missing file has date 0, which gives the text "0" and not an empty one.
    EXPECT_EQ(GetBuildDate("missing"), "0");
    // the running program's own file when no name is given
    EXPECT_NE(SoftwareRelease("", true), "0.0.0");
    EXPECT_NE(GetBuildDate(""), "0");
}
