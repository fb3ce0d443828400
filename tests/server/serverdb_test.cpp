// The engine layer: one SQL text with $n parameters, bound alike on both engines.
#include "server/serverdb.h"
#include "support/testdatabase.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace kivo::server;
using kivo::test::TTestDatabase;
using kivo::test::TTestEngine;

namespace {

class ServerDbTest : public testing::TestWithParam<TTestEngine> {
protected:
    void SetUp() override
    {
        Db = std::make_unique<TTestDatabase>(GetParam());
        KIVO_REQUIRE_DATABASE(*Db);
        QString error;
        Database = TDatabase::Open(QDir(Db->DataDir()).filePath("db.sqlite"), Db->Url(), &error);
        ASSERT_TRUE(Database) << error.toStdString();
    }

    TDbResult Query(const QString &sql, const TDbParams &params)
    {
        TDbResult r;
        QString error;
        EXPECT_TRUE(Database->Transaction(
            true, [&](TDbConnection &c, QString *e) { return c.Exec(sql, params, &r, e); }, &error))
            << sql.toStdString() << ": " << error.toStdString();
        return r;
    }

    std::unique_ptr<TTestDatabase> Db;
    std::unique_ptr<TDatabase> Database;
};

} // namespace

// Parameters out of order, used twice, beside a literal that looks like one, or beyond
// nine (so $1 is no prefix of $10): each reads back the value it was given.
TEST_P(ServerDbTest, EveryParameterBindsItsOwnValue)
{
    struct TCase {
        const char *Sql;
        TDbParams Params;
        QStringList Expected;
    };
    TDbParams ten;
    for (int i = 1; i <= 9; ++i)
        ten.push_back(QString::number(i));
    ten.push_back(QString("ten"));
    const TCase cases[] = {
        {"SELECT $1, $2", {QString("a"), QString("b")}, {"a", "b"}},
        {"SELECT $2, $1", {QString("a"), QString("b")}, {"b", "a"}},
        {"SELECT $1 || $2 || $1", {QString("x"), QString("y")}, {"xyx"}},
        {"SELECT '$1', $1", {QString("bound")}, {"$1", "bound"}},
        {"SELECT $10 || $1, $2 || $3 || $4 || $5 || $6 || $7 || $8 || $9", ten, {"ten1", "23456789"}},
    };
    for (const TCase &c : cases) {
        const TDbResult r = Query(c.Sql, c.Params);
        ASSERT_EQ(r.Rows(), 1) << c.Sql;
        QStringList got;
        for (int i = 0; i < c.Expected.size(); ++i)
            got << r.Text(0, i);
        EXPECT_EQ(got, c.Expected) << c.Sql;
    }
}

// A multi-row insert of thousands of parameters, as a push writes its observations.
TEST_P(ServerDbTest, AnInsertOfThousandsOfParametersKeepsEveryRow)
{
    Query("CREATE TABLE t (a INTEGER NOT NULL, b TEXT NOT NULL)", {});
    constexpr int Rows = 1500;
    QString sql = "INSERT INTO t (a, b) VALUES ";
    TDbParams params;
    for (int i = 0; i < Rows; ++i) {
        sql += QStringLiteral("%1($%2, $%3)").arg(i ? ", " : "").arg(2 * i + 1).arg(2 * i + 2);
        params.push_back(qint64(i));
        params.push_back(QStringLiteral("row %1").arg(i));
    }
    Query(sql, params);
    const TDbResult r = Query("SELECT COUNT(*), SUM(a), MIN(b), MAX(b) FROM t WHERE b = 'row ' || a", {});
    ASSERT_EQ(r.Rows(), 1);
    EXPECT_EQ(r.Int(0, 0), Rows);
    EXPECT_EQ(r.Int(0, 1), qint64(Rows) * (Rows - 1) / 2);
}

// The bulk path takes any text as it is: separators, line breaks, backslashes, the
// text of a NULL, letters beyond ASCII; and numbers, doubles and nothing.
TEST_P(ServerDbTest, TheBulkCopyKeepsEveryValueAsItWas)
{
    QString error;
    TPooledConnection c = Database->Acquire(&error);
    ASSERT_TRUE(c) << error.toStdString();
    if (!c->CanCopy()) {
        EXPECT_FALSE(c->Copy("t", {"a"}, {qint64(1)}, &error)) << "an engine without it says so";
        return;
    }
    Query("CREATE TABLE t (n BIGINT, d DOUBLE PRECISION, s TEXT)", {});
    const QStringList texts = {"tab\there", "two\nlines\r\n", "back\\slash \\N", "\\N", "", "Zoë ✓ 😀",
                               " blanks ", "a|b=c;'\"--"};
    TDbParams rows;
    for (int i = 0; i < texts.size(); ++i)
        rows.insert(rows.end(), {qint64(i), 0.1 * i + 1e-12, texts[i]});
    rows.insert(rows.end(), {TDbValue(), TDbValue(), TDbValue()});
    ASSERT_TRUE(Database->Transaction(true, [&](TDbConnection &conn, QString *e) {
        return conn.Copy("t", {"n", "d", "s"}, rows, e);
    }, &error)) << error.toStdString();

    const TDbResult r = Query("SELECT n, d, s FROM t ORDER BY n NULLS LAST", {});
    ASSERT_EQ(r.Rows(), texts.size() + 1);
    for (int i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(r.Int(i, 0), i);
        EXPECT_EQ(r.Double(i, 1), 0.1 * i + 1e-12);
        EXPECT_EQ(r.Text(i, 2), texts[i]) << i;
    }
    for (int column = 0; column < 3; ++column)
        EXPECT_TRUE(r.IsNull(texts.size(), column));

    // a refused row (a text where a number belongs) fails the copy and keeps nothing
    Query("DELETE FROM t", {});
    EXPECT_FALSE(Database->Transaction(true, [&](TDbConnection &conn, QString *e) {
        return conn.Copy("t", {"n", "s"}, {qint64(1), QString("fine"), QString("not a number"), QString("x")}, e);
    }, &error));
    EXPECT_TRUE(error.contains("PostgreSQL")) << error.toStdString();
    EXPECT_EQ(Query("SELECT COUNT(*) FROM t", {}).Int(0, 0), 0);
    EXPECT_EQ(Query("SELECT 1", {}).Int(0, 0), 1) << "the connection works on";
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerDbTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);
