#include "platform/clock.h"
#include "platform/files.h"
#include "support/kivotest.h"

#include <QDateTime>
#include <QFile>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

class FileDateTest : public TKivoTest {
protected:
    // Creates the file with its modification time set to the given day count.
    static void MakeFile(const QString &name, double modified)
    {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        ASSERT_TRUE(f.setFileTime(QtFromDateTime(modified), QFileDevice::FileModificationTime));
    }
};

// Backups are dated by their own file: characters that are wildcards elsewhere are
// ordinary characters of a name, so another file that such a pattern would match
// never lends its date.
TEST_F(FileDateTest, LastModifiedDateOfExactlyThatFile)
{
    MakeFile("Ward 3.bak", 46000.25);
    MakeFile("ab.bak", 46001.25);
    MakeFile("x.bak", 46002.25);
    MakeFile("Ward [3].bak", 46003.25);
    MakeFile("a?.bak", 46004.25);
    MakeFile("a]b.bak", 46005.25);
    struct {
        const char *name;
        double expected;
    } cases[] = {
        {"Ward [3].bak", 46003.25}, {"a?.bak", 46004.25},  {"a]b.bak", 46005.25},
        {"Ward 3.bak", 46000.25},   {"WARD 3.BAK", 46000.25}, // names compare without regard to case
        {"*.bak", 0},               {"a*.bak", 0},         {"Ward [4].bak", 0}, {"Ward ?.bak", 0},
        {"[Ww]ard 3.bak", 0},       {"missing.bak", 0},    {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(GetFileLastModifiedDate(c.name), c.expected, 1.0 / 86400) << c.name;
}

} // namespace
