/*
 * Checks the INI parser and writer, the text form of numbers, and the replacement of kivo2.ini
 * under its lock. The parser tests stay in memory, going from bytes to a TIniFile and back and
 * comparing exact bytes. The number tests cover the form in which date-times are stored as INI
 * values, whatever the locale. The last group works on real files through UpdateConfig and
 * ReadConfig; tests there that change permissions or file flags must undo it before they end.
 */
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/inifile.h"
#include "platform/numberformat.h"
#include "support/kivotest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <clocale>
#include <string>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace kivo;
using kivo::test::TKivoTest;

TEST(IniFile, NamesIgnoreCaseAndKeepFirstWrittenOrder)
{
    TIniFile ini;
    ini.WriteString("Sync", "Host", "a");
    ini.WriteString("Options", "EmailAddress", "x@y");
    // Another spelling finds the same key: the value changes, while name and place stay as first
    // written.
    ini.WriteString("SYNC", "host", "b");
    ini.WriteString("sync", "Method", "1");
    EXPECT_EQ(ini.ReadString("sync", "HOST", ""), "b");
    // Method joins the existing [Sync] although [Options] was created in between. A blank line
    // separates sections, and none follows the last.
    EXPECT_EQ(ini.ToBytes(), QByteArray("[Sync]\r\nHost=b\r\nMethod=1\r\n\r\n[Options]\r\nEmailAddress=x@y\r\n"));
}

TEST(IniFile, EmptyValueDeletesKeySoDefaultApplies)
{
    TIniFile ini = TIniFile::FromBytes("[Sync]\r\nHost=h\r\n");
    // Storing an empty text removes the key, so a later read gets its own default instead of an
    // empty host.
    ini.WriteString("Sync", "Host", "");
    EXPECT_FALSE(ini.ValueExists("Sync", "Host"));
    EXPECT_EQ(ini.ReadString("Sync", "Host", "http://127.0.0.1"), "http://127.0.0.1");
}

TEST(IniFile, TypedReads)
{
    TIniFile ini = TIniFile::FromBytes(
        "[A]\nb1=1\nb2=true\nb3=10\nb4=\ni1=42\ni2=4x\nf1=46006.4270833333\nf2=abc\n");
    // A value that is present decides by itself: "true" reads as false even though the default is
    // true, and 10 reads as true. Only an empty or missing value yields the default.
    struct {
        const char *key;
        bool def;
        bool expected;
    } bools[] = {{"b1", false, true}, {"b2", true, false}, {"b3", false, true}, {"b4", true, true}, {"missing", true, true}};
    for (const auto &c : bools)
        EXPECT_EQ(ini.ReadBool("A", c.key, c.def), c.expected) << c.key;
    EXPECT_EQ(ini.ReadInteger("A", "i1", 7), 42);
    // Unlike a Boolean, a number that does not parse as a whole gives the default: 4x reads as 7,
    // not as 4.
    EXPECT_EQ(ini.ReadInteger("A", "i2", 7), 7);
    EXPECT_DOUBLE_EQ(ini.ReadDateTime("A", "f1", 0), 46006.4270833333);
    EXPECT_EQ(ini.ReadFloat("A", "f2", -1), -1);
}

TEST(IniFile, SectionReadsEraseAndWindows1252)
{
    // The bytes F4 and 80 are "ô" and "€" in Windows-1252, the encoding of files without a
    // byte-order mark.
    TIniFile ini = TIniFile::FromBytes("[PCA]\r\n268=H\xf4pital A|3 West\r\n269=B|\x80\r\n[X]\r\nk=v\r\n");
    EXPECT_EQ(ini.ReadSection("pca"), (QStringList{"268", "269"}));
    EXPECT_EQ(ini.ReadSectionValues("PCA"), (QStringList{QString::fromUtf8("268=Hôpital A|3 West"), QString::fromUtf8("269=B|€")}));
    ini.EraseSection("pca");
    EXPECT_FALSE(ini.SectionExists("PCA"));
    // Characters outside Windows-1252 are written as one "?" each.
    ini.WriteString("X", "k", QString::fromUtf8("日本"));
    EXPECT_EQ(ini.ToBytes(), QByteArray("[X]\r\nk=??\r\n"));
}

TEST(IniFile, LineBreaksCannotForgeKeysOrSections)
{
    TIniFile ini;
    // Each CR and each LF turns into a blank, so every CRLF shows up as two blanks in the value
    // read back.
    ini.WriteString("Notes", "8", "On Precautions\r\n[Audit Headers]\r\nforged=forged.kivo");
    // Key names go through the same replacement as values.
    ini.WriteString("Notes", "9\nforged", "x");
    // The check needs the trip through bytes: a forged section would appear only when the text is
    // parsed again.
    const TIniFile back = TIniFile::FromBytes(ini.ToBytes());
    EXPECT_EQ(back.Sections(), QStringList{"Notes"});
    EXPECT_EQ(back.ReadSection("Notes"), (QStringList{"8", "9 forged"}));
    EXPECT_EQ(back.ReadString("Notes", "8", ""), "On Precautions  [Audit Headers]  forged=forged.kivo");
}

// Sections are decoded only when used; an untouched section must still be written
// back in the file's own form and read the same as a decoded one.
TEST(IniFile, UntouchedSectionsWriteBackNormalisedAndReadTheSame)
{
    // Mixed line ends, a repeated key K1, a second [a] that belongs to [A], and lines that are no
    // entry.
    const QByteArray text = "; comment\n[A]\n  k1 = v1 \n\nbad line\n=novalue\nk2=x=y\nK1=last\n[B]\r\nz=1\r\n[a]\nk3=3\n";
    const TIniFile untouched = TIniFile::FromBytes(text);
    EXPECT_EQ(untouched.Sections(), (QStringList{"A", "B"}));
    const QByteArray written = untouched.ToBytes();
    // Undecoded, the section keeps both k1 and K1 as lines. Even so, blanks are trimmed, empty
    // lines dropped, line ends made CRLF, and k3 moves up from the second [a] into [A].
    EXPECT_EQ(written, QByteArray("; comment\r\n\r\n[A]\r\nk1=v1\r\nbad line\r\n=novalue\r\nk2=x=y\r\nK1=last\r\nk3=3\r\n\r\n[B]\r\nz=1\r\n"));

    TIniFile touched = TIniFile::FromBytes(text);
    // For a repeated key the last value wins but the first name and place stay, hence k1=last at
    // the front.
    EXPECT_EQ(touched.ReadSectionValues("a"), (QStringList{"k1=last", "k2=x=y", "k3=3"}));
    // What a section means must not depend on whether it had been decoded before it was written.
    EXPECT_EQ(TIniFile::FromBytes(written).ReadSectionValues("A"), touched.ReadSectionValues("A"));
    // Decoding folds the repeated key into one line; the lines that are no entry keep their
    // places.
    EXPECT_EQ(touched.ToBytes(), QByteArray("; comment\r\n\r\n[A]\r\nk1=last\r\nbad line\r\n=novalue\r\nk2=x=y\r\nk3=3\r\n\r\n[B]\r\nz=1\r\n"));
    // A second trip changes nothing, so rewriting the file again and again cannot make it drift.
    EXPECT_EQ(TIniFile::FromBytes(touched.ToBytes()).ToBytes(), touched.ToBytes());
}

// Files edited by hand, read as the Windows reader reads them; every line survives a
// rewrite that touches the section.
TEST(IniFile, HandEditedFiles)
{
    // After a byte-order mark the text counts as UTF-8 only if its bytes are valid UTF-8: C3 B4
    // and a lone F4 both read as "ô". What Windows-1252 lacks is already "?" in the values read,
    // and the mark is not written back.
    struct {
        const char *what;
        QByteArray text;
        const char *section;
        QStringList values;
        QByteArray rewritten; // after a write of [Sync] Host=h
    } cases[] = {
        {"byte-order mark before the first header", "\xEF\xBB\xBF[Audit Headers]\r\nS1=S1.kivo\r\n", "Audit Headers",
         {"S1=S1.kivo"}, "[Audit Headers]\r\nS1=S1.kivo\r\n\r\n[Sync]\r\nHost=h\r\n"},
        {"byte-order mark: the rest is UTF-8", "\xEF\xBB\xBF[PCA]\r\n268=H\xC3\xB4pital|\xE2\x82\xAC \xE6\x97\xA5\r\n", "PCA",
         {QString::fromUtf8("268=Hôpital|€ ?")}, "[PCA]\r\n268=H\xF4pital|\x80 ?\r\n\r\n[Sync]\r\nHost=h\r\n"},
        {"byte-order mark before Windows-1252 bytes", "\xEF\xBB\xBF[PCA]\r\n268=H\xF4pital\r\n", "PCA",
         {QString::fromUtf8("268=Hôpital")}, "[PCA]\r\n268=H\xF4pital\r\n\r\n[Sync]\r\nHost=h\r\n"},
        {"blanks around names and values", "[Audit Configuration]\r\n ShowTimer = 1 \r\n\tPages\t=\t3\t\r\n", "Audit Configuration",
         {"ShowTimer=1", "Pages=3"}, "[Audit Configuration]\r\nShowTimer=1\r\nPages=3\r\n\r\n[Sync]\r\nHost=h\r\n"},
        {"comments stay where they stand", "; written by IT\r\n[Sync]\r\n; the appliance\r\nHost=old\r\n# note\r\nMethod=0\r\n", "Sync",
         {"Host=old", "Method=0"}, "; written by IT\r\n\r\n[Sync]\r\n; the appliance\r\nHost=h\r\n# note\r\nMethod=0\r\n"},
        {"a commented-out key is no key", "[Sync]\r\n;Host=x\r\n", "Sync", {}, "[Sync]\r\n;Host=x\r\nHost=h\r\n"},
        {"lines that are no entry are kept", "key=before any header\r\n[Notes]\r\njust text\r\n = no name\r\n8=On Precautions\r\n", "Notes",
         {"8=On Precautions"}, "key=before any header\r\n\r\n[Notes]\r\njust text\r\n= no name\r\n8=On Precautions\r\n\r\n[Sync]\r\nHost=h\r\n"},
    };
    for (const auto &c : cases) {
        TIniFile ini = TIniFile::FromBytes(c.text);
        EXPECT_EQ(ini.ReadSectionValues(c.section), c.values) << c.what;
        // Where [Sync] is missing it is added at the end; where it exists, Host changes in place
        // or joins after the last line.
        ini.WriteString("Sync", "Host", "h");
        EXPECT_EQ(ini.ToBytes(), c.rewritten) << c.what;
        EXPECT_EQ(TIniFile::FromBytes(ini.ToBytes()).ToBytes(), ini.ToBytes()) << c.what;
    }
    // If the mark stuck to the first header, this section would not be found and each read would
    // give its default.
    const TIniFile ini = TIniFile::FromBytes("\xEF\xBB\xBF[Audit Configuration]\r\nShowTimer = 1\r\nPages = 3\r\n");
    EXPECT_TRUE(ini.ReadBool("Audit Configuration", "ShowTimer", false));
    EXPECT_EQ(ini.ReadInteger("audit configuration", "pages", 10), 3);
    EXPECT_EQ(ini.ReadSection("Audit Configuration"), (QStringList{"ShowTimer", "Pages"}));
}

// Text merged from elsewhere before its first header has no place in the file.
TEST(IniFile, MergedTextBeforeAHeaderIsNotKept)
{
    TIniFile ini = TIniFile::FromBytes("; mine\r\n[Sync]\r\nHost=h\r\n");
    ini.MergeText("<html>busy</html>\r\n[PCA]\r\n; theirs\r\n1=A|B\r\n");
    // The file's own comment ahead of its first header stays, and so does the merged comment that
    // stands inside a section.
    EXPECT_EQ(ini.ToBytes(), QByteArray("; mine\r\n\r\n[Sync]\r\nHost=h\r\n\r\n[PCA]\r\n; theirs\r\n1=A|B\r\n"));
}

TEST(IniFile, ModifiedOnlyByRealChanges)
{
    struct {
        const char *what;
        std::function<void(TIniFile &)> change;
        bool modified;
    } cases[] = {
        {"reads", [](TIniFile &ini) { ini.ReadSectionValues("Sync"); ini.ReadString("X", "y", ""); }, false},
        {"same value again", [](TIniFile &ini) { ini.WriteString("sync", "HOST", "h"); }, false},
        {"delete a missing key", [](TIniFile &ini) { ini.DeleteKey("Sync", "Method"); ini.DeleteKey("X", "y"); }, false},
        {"erase a missing section", [](TIniFile &ini) { ini.EraseSection("Instance"); }, false},
        {"new value", [](TIniFile &ini) { ini.WriteString("Sync", "Host", "g"); }, true},
        {"new key", [](TIniFile &ini) { ini.WriteInteger("Instance", "0", 1); }, true},
        {"empty value deletes", [](TIniFile &ini) { ini.WriteString("Sync", "Host", ""); }, true},
        {"erase", [](TIniFile &ini) { ini.EraseSection("sync"); }, true},
        {"merge", [](TIniFile &ini) { ini.MergeText("[PCA]\r\n1=A|B\r\n"); }, true},
    };
    for (const auto &c : cases) {
        // Each case parses afresh. Parsing must itself leave Modified false, or the cases that
        // change nothing would fail.
        TIniFile ini = TIniFile::FromBytes("[Sync]\r\nHost=h\r\n");
        c.change(ini);
        EXPECT_EQ(ini.Modified(), c.modified) << c.what;
    }
}

// Expected texts use "."; the files carry the system's separator.
QString WithSystemSeparator(const char *text)
{
    return QString::fromLatin1(text).replace(QLatin1Char('.'), DecimalSeparator());
}

TEST(NumberFormat, GeneralFifteenDigits)
{
    // At most fifteen significant digits: 200/3 ends in a rounded 7. Small values such as 0.0001
    // stay plain, and exponents carry neither a plus sign nor leading zeros.
    struct {
        double value;
        const char *text;
    } cases[] = {{0, "0"}, {200.0 / 3, "66.6666666666667"}, {46006.4270833333, "46006.4270833333"},
                 {-2.5, "-2.5"}, {100, "100"}, {0.0001, "0.0001"}, {1e20, "1E20"}, {1.5e-7, "1.5E-7"}};
    for (const auto &c : cases) {
        EXPECT_EQ(FloatToStr(c.value), WithSystemSeparator(c.text));
        double back = 0;
        EXPECT_TRUE(TryStrToFloat(FloatToStr(c.value), back)) << c.text;
        // Fifteen digits do not hold every bit: 66.6666666666667 reads back about 3E-14 above
        // 200/3. That is within the four units in the last place that this comparison allows,
        // where EXPECT_EQ would fail.
        EXPECT_DOUBLE_EQ(back, c.value) << c.text;
    }
}

TEST(NumberFormat, ReadsEitherSeparatorAndNothingElse)
{
    // One separator at most, so grouped or mixed forms such as 1,2.3 are refused. So are
    // hexadecimal, inf and nan, which the C library's own reader accepts, and 1e999, which
    // overflows a double.
    struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {{"46371.3", true, 46371.3}, {"46371,3", true, 46371.3}, {" -0,25 ", true, -0.25},
                 {"+2.5", true, 2.5}, {"1.5E20", true, 1.5e20}, {"1,5e-7", true, 1.5e-7}, {"7", true, 7},
                 {"", false, 0}, {"abc", false, 0}, {"1.2.3", false, 0}, {"1,2.3", false, 0},
                 {"46371.3x", false, 0}, {"0x10", false, 0}, {"inf", false, 0}, {"nan", false, 0},
                 {"1 000", false, 0}, {"1e999", false, 0}, {"++1", false, 0}};
    for (const auto &c : cases) {
        // The preset -1 shows that a refused text leaves the caller's variable untouched.
        double value = -1;
        EXPECT_EQ(TryStrToFloat(c.text, value), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(value, c.ok ? c.value : -1) << c.text;
    }
}

// The application object sets the C library's locale from the environment; a comma
// there made the reader stop at the "." and every date-time read as its default.
TEST(NumberFormat, TheCLibraryLocaleChangesNothing)
{
    // Copied into a string, because the next setlocale call may overwrite the text this pointer
    // leads to.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char *comma = nullptr;
    // Systems spell the same locale differently; the first one installed is used.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    if (!comma)
        GTEST_SKIP() << "no comma-decimal locale installed";
    // Makes sure the C library really uses the comma now, as otherwise the checks below would
    // prove nothing.
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    double value = 0;
    EXPECT_TRUE(TryStrToFloat("46371.3", value));
    EXPECT_DOUBLE_EQ(value, 46371.3);
    EXPECT_TRUE(TryStrToFloat("46371,3", value));
    EXPECT_DOUBLE_EQ(value, 46371.3);
    EXPECT_EQ(FloatToStr(46371.3), WithSystemSeparator("46371.3"));
    TIniFile ini;
    ini.WriteDateTime("Sync", "Last", 46371.3);
    EXPECT_DOUBLE_EQ(TIniFile::FromBytes(ini.ToBytes()).ReadDateTime("Sync", "Last", 0), 46371.3);
    // The locale belongs to the whole process, so later tests would inherit it. The checks above
    // use EXPECT, which does not leave the test early, and so this line is reached even when one
    // fails.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// The test command runs the suite a second time under a comma-decimal locale and says
// so, so a locale that could not be made fails here instead of passing unnoticed.
TEST(NumberFormat, RunsUnderTheLocaleTheTestCommandChose)
{
    // Empty or unset in the ordinary run, where there is no chosen locale to check.
    if (qEnvironmentVariableIsEmpty("KIVO_TEST_DECIMAL_COMMA"))
        GTEST_SKIP() << "not the comma-decimal run";
    EXPECT_EQ(DecimalSeparator(), QLatin1Char(','));
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
}

class ConfigFileTest : public TKivoTest {};

TEST_F(ConfigFileTest, UpdateReplacesWholeFileAndReadSeesIt)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "h1"); });
    // The second update starts from the file as the first one left it, so Host is still there
    // beside Method.
    UpdateConfig([](TIniFile &ini) { ini.WriteInteger("Sync", "Method", 1); });
    EXPECT_EQ(ReadBytes("kivo2.ini"), QByteArray("[Sync]\r\nHost=h1\r\nMethod=1\r\n"));
    EXPECT_EQ(ReadConfig().ReadInteger("Sync", "Method", 0), 1);
}

TEST_F(ConfigFileTest, UnwritableFolderThrowsAndKeepsOldFile)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "keep"); });
    // Without write permission on the folder no replacement file can be created in it, although
    // kivo2.ini itself is still writable.
    QFile::setPermissions(Dir(), QFile::ReadOwner | QFile::ExeOwner);
    // Root can create files despite the mode, and then the update would succeed; the permissions
    // go back before the test is skipped.
    if (QFile::exists("probe") || QFile("probe").open(QIODevice::WriteOnly)) {
        QFile::setPermissions(Dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    EXPECT_THROW(UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "new"); }), std::exception);
    // Runs even if the update did not throw, since EXPECT_THROW goes on, and the folder can then
    // be cleaned up.
    QFile::setPermissions(Dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Host", ""), "keep");
}

// A write that cannot take the cross-process lock fails, names the lock file and
// writes nothing. A folder in the lock file's place cannot be opened, even by root.
TEST_F(ConfigFileTest, LockThatCannotBeTakenFailsTheWrite)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "keep"); });
    // The first update left the lock file behind; it has to go before a folder can take its name.
    ASSERT_TRUE(QFile::remove("kivo2.ini.lock"));
    ASSERT_TRUE(QDir().mkdir("kivo2.ini.lock"));
    try {
        UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "new"); });
        ADD_FAILURE() << "the write went ahead without the lock";
    } catch (const EKivoError &e) {
        EXPECT_TRUE(e.Message().contains(QDir(Dir()).absoluteFilePath("kivo2.ini.lock"))) << e.what();
    }
    // Taking the lock on its own fails in the same way, so the error comes from the lock and not
    // from the write.
    EXPECT_THROW(TConfigLock lock, EKivoError);
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Host", ""), "keep");

    // the failure leaves no half-held lock behind: the next write takes a real one
    ASSERT_TRUE(QDir().rmdir("kivo2.ini.lock"));
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "new"); });
    // The lock file was made anew by this write, in the place the folder had taken.
    EXPECT_TRUE(QFileInfo("kivo2.ini.lock").isFile());
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Host", ""), "new");
}

// Another user's lock file (readable, not writable) still locks: flock needs no write
// access. Root writes whatever the mode says, so there the file is made immutable.
TEST_F(ConfigFileTest, LockFileThatCannotBeWrittenStillLocks)
{
    // Creates both the settings and the lock file that the rest of the test works on.
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "h1"); });
    ASSERT_TRUE(QFile::setPermissions("kivo2.ini.lock", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QByteArray lockPath = QFile::encodeName(QDir(Dir()).absoluteFilePath("kivo2.ini.lock"));
    // Succeeds despite the read-only mode when the test runs as root.
    int probe = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
    bool immutable = false;
    if (probe >= 0) {
        int flags = 0;
        // Reads the flags first so that the others are kept, then adds the immutable one. The
        // variable is true only if both calls worked.
        immutable = ::ioctl(probe, FS_IOC_GETFLAGS, &flags) == 0
                    && (flags |= FS_IMMUTABLE_FL, ::ioctl(probe, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(probe);
        // Tries again, because the flag may have been refused; a file that still opens for writing
        // cannot show what this test is about.
        probe = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            GTEST_SKIP() << "the lock file stays writable here";
        }
    }
    // Runs on every way out from here, a failed ASSERT included, since an immutable file could not
    // be deleted with the test's folder. It opens the file for reading only, which is enough to
    // change the flags and all the flag permits.
    auto mutable_again = qScopeGuard([&] {
        const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (immutable && fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    });
    {
        TConfigLock lock;
        // flock belongs to the open file, not to the process, so a second open here competes for
        // the lock just as another program would.
        const int other = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // LOCK_NB makes the attempt return at once; without it the test would wait for the lock it
        // holds itself.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock was not taken";
        ::close(other);
        // Writes while this block already holds the lock, so taking it again on the same thread
        // must not block.
        UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "Host", "h2"); });
    }
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Host", ""), "h2");
}

