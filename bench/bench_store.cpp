// StoreAudit of 100 demonstration audits into SQLite and PostgreSQL, each push its own
// durable transaction as the server does it, against the floor of each engine's own
// bulk path for the same rows in one transaction: SQLite one prepared multi-row
// insert, PostgreSQL COPY. PostgreSQL: $KIVO_TEST_PG_URL, or a throw-away cluster
// this program starts with scripts/pg-cluster.sh.
#include "pgcluster.h"

#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "support/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <array>
#include <libpq-fe.h>
#include <map>
#include <sqlite3.h>

using namespace kivo;
using namespace kivo::server;
using kivo::test::TTestDatabase;
using kivo::test::TTestEngine;

namespace {

// Both the number of payloads built and the item count reported per iteration, so the items per
// second of every case here are audits per second and can be compared directly.
constexpr int AuditCount = 100;

// StoreAudit takes both forms of an audit, and RowsOf reads its columns from Parsed and the
// payload row from Text, so the two must come from the same body.
struct TPayload {
    TParsedSyncPayload Parsed;
    QString Text;
};

// 100 demonstration audits as the server receives them.
const std::vector<TPayload> &Payloads()
{
    // Built once, at the first call, and then shared by the cases. Callers fetch it before their
    // timed loop, so generating and parsing the audits is not measured.
    static const std::vector<TPayload> payloads = [] {
        std::vector<TPayload> list;
        QTemporaryDir dir;
        const QString old = QDir::currentPath();
        // ConvertAuditToSync is given no directory here; a relative file name it returns is looked
        // up in the temporary directory, not wherever the benchmark was started.
        QDir::setCurrent(dir.path());
        TReferenceData reference;
        for (int i = 1; i <= 15; ++i)
            reference.HCPTypes << QStringLiteral("%1=HCP type %1").arg(i);
        for (int i = 0; i < AuditCount; ++i) {
            TAuditObj audit(reference);
            audit.SetFileName(QStringLiteral("demo%1").arg(i, 3, 10, QChar('0')));
            audit.SetAuditor(711);
            audit.SetPatientCareArea(268);
            audit.SetFacilityName("Hospital A");
            audit.SetPatientCareName("3 West");
            // Audits are spread over 30 consecutive days, so audit 0 and audit 30 share a date.
            // The time 0.4 is a fraction of a day: 0.4 x 24 h = 9.6 h, the 09:36 that RowsOf
            // writes.
            audit.SetDate(46006 + i % 30);
            audit.SetTime(0.4);
            AutoFill(audit, std::uint32_t(i + 1));
            QFile file(ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor));
            file.open(QIODevice::ReadOnly);
            TPayload p;
            // The text is decoded from Windows-1252 once, and the very same string is parsed and
            // later stored as the payload.
            p.Text = FromCp1252(file.readAll());
            p.Parsed = ParseSyncPayload(p.Text, reference);
            // A body that does not parse ends the run, so no case is ever timed on fewer than
            // AuditCount audits.
            if (!p.Parsed.Loaded)
                throw std::runtime_error(p.Parsed.Error.toStdString());
            list.push_back(std::move(p));
        }
        // Must happen before dir goes out of scope and removes its directory, or the process would
        // be left in a directory that no longer exists.
        QDir::setCurrent(old);
        return list;
    }();
    return payloads;
}

kivo::bench::TBenchCluster &Cluster()
{
    return kivo::bench::PostgresCluster();
}

// Opens the store on a new test database, which also creates the schema. The store works in the
// database db owns, so db has to outlive it. Any failure throws, so the pointer returned is not
// null.
std::unique_ptr<TServerStore> OpenFresh(const TTestDatabase &db)
{
    if (!db.Ready())
        throw std::runtime_error(db.Error().toStdString());
    QString error;
    std::unique_ptr<TServerStore> store = TServerStore::Open(db.DataDir(), db.Url(), &error);
    if (!store)
        throw std::runtime_error(error.toStdString());
    return store;
}

void BM_StoreAudit(benchmark::State &state)
{
    const auto engine = TTestEngine(state.range(0));
    // Must come before the first PostgreSQL TTestDatabase, which finds its server through
    // $KIVO_TEST_PG_URL. The SQLite case skips it, so a run filtered to SQLite starts no cluster.
    if (engine == TTestEngine::PostgreSQL)
        Cluster();
    const std::vector<TPayload> &payloads = Payloads();
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration gets its own empty database, because pushing the same audits again would
        // replace rows instead of inserting them.
        TTestDatabase db(engine);
        std::unique_ptr<TServerStore> store = OpenFresh(db);
        state.ResumeTiming();
        for (const TPayload &p : payloads) {
            QString error;
            if (!store->StoreAudit(p.Parsed, p.Text, {"rtolver", "127.0.0.1", QDateTime::currentDateTimeUtc()}, nullptr,
                                   &error))
                throw std::runtime_error(error.toStdString());
        }
        state.PauseTiming();
        // Closes the store while the clock is stopped, and before db is destroyed at the end of
        // the loop body.
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * AuditCount);
}

// The rows the store writes for the audits, flattened: the audit row, its payload row
// and one row per observation, each as text values in column order.
struct TRows {
    // Audits and Payloads hold one row per audit, with audit id n at index n - 1. Observations and
    // Figures hold a varying number per audit, in ascending audit id in their first column;
    // FloorSqlite cuts its transactions by that order.
    std::vector<QStringList> Audits;
    std::vector<QStringList> Payloads;
    std::vector<QStringList> Observations;
    std::vector<QStringList> Figures; // per audit and HCP type
};

TRows RowsOf(const std::vector<TPayload> &payloads)
{
    TRows rows;
    qint64 id = 0;
    for (const TPayload &p : payloads) {
        const TAuditObj &a = *p.Parsed.Audit;
        ++id;
        // Values are matched to AuditColumns by position alone, so a column added or moved there
        // must change here too. What the store would work out or receive with the push is partly
        // filled with constants of the same shape.
        rows.Audits.push_back({QString::number(id), a.SessionName(), QStringLiteral("2026-12-%1T09:36:00.000").arg(id % 28 + 1),
                               "711", "rtolver", QString::number(a.Date() + a.Time(), 'g', 15), "2026-12-15", "2026-W51",
                               "2026-12", "0", a.FacilityName(), "268", a.PatientCareName(), "0", "0", a.Comment(),
                               QString::number(p.Parsed.Pass), QString::number(p.Parsed.Total),
                               QString::number(p.Parsed.Compliance, 'g', 17), "0", "", "0",
                               "2026-12-15T10:00:00.000Z", "rtolver", "127.0.0.1"});
        rows.Payloads.push_back({QString::number(id), "2026-12-15T10:00:00.000Z", "rtolver", "127.0.0.1", p.Text});
        // For each HCP type six pairs of pass and total, one pair per indicator from iAll to
        // iFive. A new map entry starts with all twelve sums at zero.
        std::map<int, std::array<int, 12>> figures;
        for (int page = 1; page <= MAXPAGES; ++page)
            for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
                const TPassFailState state = a.GetPassFailState(page, item, iAll);
                // An item without a complete overall state gets no observation row and counts in
                // no figure.
                if (state == pfIncomplete)
                    continue;
                const TAuditRecord &r = a.GetRecord(page, item);
                QStringList row = {QString::number(id), QString::number(page), QString::number(item),
                                   QString::number(TAuditObj::ConvertToGroup(page, item)),
                                   QString::number(a.GetHCPType(page, item)), "HCP type", "A"};
                // The order is that of the columns bef_pat to rings; the missed flag is computed
                // by the audit, not read from the record.
                for (bool flag : {r.BefPat, r.BefAsp, r.AftBfl, r.AftPat, r.AftTps, r.Rub, r.Wash,
                                  a.GetMissedState(page, item), r.Gloves, r.Nails, r.Bracelets, r.Rings})
                    row << QString::number(int(flag));
                std::array<int, 12> &sums = figures[a.GetHCPType(page, item)];
                for (int m = iAll; m <= iFive; ++m) {
                    const TPassFailState s = a.GetPassFailState(page, item, TIndicator(m));
                    row << QString::number(int(s));
                    // A pass adds to both sums, a failure only to the total, an incomplete
                    // indicator to neither: one of each gives 1 of 2. The pair for m = 2 is
                    // sums[4] and sums[5], which land in pass2 and total2.
                    sums[2 * m] += s == pfPass;
                    sums[2 * m + 1] += s != pfIncomplete;
                }
                row << "4.5" << r.Notes;
                rows.Observations.push_back(row);
            }
        for (const auto &[hcp, sums] : figures) {
            QStringList row = {QString::number(id), QString::number(hcp), "HCP type"};
            for (int sum : sums)
                row << QString::number(sum);
            rows.Figures.push_back(row);
        }
    }
    return rows;
}

// These lists serve the SQLite inserts and the PostgreSQL COPY alike, and their order has to stay
// that of the values in RowsOf.
const char *const AuditColumns = "id, session, created, observer_id, observer, created_serial, created_day, created_week, "
                                 "created_month, facility_id, facility, pca_id, pca, device_audit_id, moment_method, "
                                 "comment, pass, total, percentage, sync_method, email, file_format, received, "
                                 "pushed_by, address";
const char *const PayloadColumns = "audit_id, received, pushed_by, address, payload";
const char *const ObservationColumns = "audit_id, page, item, grp, hcp_id, hcp, letter, bef_pat, bef_asp, aft_bfl, "
                                       "aft_pat, aft_tps, rub, wash, missed, gloves, nails, bracelets, rings, state, "
                                       "state1, state2, state3, state4, state5, hh_seconds, note";
const char *const FigureColumns = "audit_id, hcp_id, hcp, pass, total, pass1, total1, pass2, total2, pass3, total3, "
                                  "pass4, total4, pass5, total5";

void Check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// Rows into a table through one prepared statement of up to 40 rows, bound and stepped again and again.
void SqliteInsert(sqlite3 *db, const char *table, const char *columns, const std::vector<QStringList> &rows)
{
    // The widest table, observations with 27 columns, needs 40 x 27 = 1080 parameters in one
    // statement. A larger batch or more columns must stay within SQLite's limit on bound
    // variables.
    constexpr int Batch = 40;
    if (rows.empty())
        return;
    // The first row sets the width for all; every row must have as many values as columns names.
    const int width = int(rows.front().size());
    // Builds one group of question marks per row, so 2 rows of 3 columns give (?, ?, ?), (?, ?,
    // ?). The caller must finalize the statement.
    auto prepare = [&](int count) {
        QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(table, columns);
        for (int r = 0; r < count; ++r)
            sql += (r ? ", (" : "(") + QStringList(QList<QString>(width, "?")).join(", ") + ")";
        sqlite3_stmt *statement = nullptr;
        Check(sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
        return statement;
    };
    sqlite3_stmt *full = prepare(Batch);
    for (size_t first = 0; first < rows.size(); first += Batch) {
        // 100 rows go as 40, 40 and 20: the first two through the full statement, the rest through
        // one prepared for exactly 20.
        const int count = int(std::min<size_t>(Batch, rows.size() - first));
        sqlite3_stmt *statement = count == Batch ? full : prepare(count);
        for (int r = 0; r < count; ++r)
            for (int c = 0; c < width; ++c) {
                const QByteArray text = rows[first + r][c].toUtf8();
                // Parameters count from 1 across all rows: with 27 columns, the first value of the
                // second row is number 28. SQLITE_TRANSIENT makes SQLite copy the bytes, since
                // text is gone before the statement is stepped.
                sqlite3_bind_text(statement, r * width + c + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            }
        Check(sqlite3_step(statement) == SQLITE_DONE, sqlite3_errmsg(db));
        // A stepped statement must be reset before it takes new bindings.
        sqlite3_reset(statement);
        if (statement != full)
            sqlite3_finalize(statement);
    }
    sqlite3_finalize(full);
}

// perAudit: one durable commit per audit, as the server must (a device hears result=1
// only after its audit is on the disk): what those 100 commits cost on their own.
void FloorSqlite(benchmark::State &state, bool perAudit)
{
    // Flattened before the loop, so the floor measures only the inserts and commits.
    const TRows rows = RowsOf(Payloads());
    for (auto _ : state) {
        state.PauseTiming();
        TTestDatabase fresh(TTestEngine::SQLite);
        // The returned store is destroyed at the end of this statement, so it has created the
        // tables and closed before the plain connection opens the file.
        OpenFresh(fresh); // the same schema
        sqlite3 *db = nullptr;
        sqlite3_open(QDir(fresh.DataDir()).filePath("kivo-server.db").toUtf8().constData(), &db);
        // The synchronous setting belongs to the connection, so it must be set here. With WAL,
        // FULL syncs the log at each commit, which makes every commit durable.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        size_t observation = 0, figure = 0;
        for (size_t audit = 0; audit < rows.Audits.size(); ++audit) {
            if (perAudit || audit == 0)
                Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
            // One past the last index of this transaction and, as ids start at 1, also the id of
            // its last audit. With perAudit, index 4 gives last = 5, the id of that audit, hence
            // the <= in the scans below.
            const size_t last = perAudit ? audit + 1 : rows.Audits.size();
            size_t end = observation;
            while (end < rows.Observations.size() && rows.Observations[end][0].toLongLong() <= qint64(last))
                ++end;
            SqliteInsert(db, "audits", AuditColumns, {rows.Audits.begin() + audit, rows.Audits.begin() + last});
            SqliteInsert(db, "audit_payloads", PayloadColumns, {rows.Payloads.begin() + audit, rows.Payloads.begin() + last});
            SqliteInsert(db, "observations", ObservationColumns,
                         {rows.Observations.begin() + observation, rows.Observations.begin() + end});
            observation = end;
            end = figure;
            while (end < rows.Figures.size() && rows.Figures[end][0].toLongLong() <= qint64(last))
                ++end;
            SqliteInsert(db, "audit_hcp_figures", FigureColumns, {rows.Figures.begin() + figure, rows.Figures.begin() + end});
            figure = end;
            // Without perAudit this jumps to the last audit, so the loop ends after one pass; with
            // perAudit it changes nothing.
            audit = last - 1;
            Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * AuditCount);
}

// Both cases insert the same rows. They differ in 1 commit against 100, and in batches: audits go
// up to 40 at a time here, one at a time there.
void BM_FloorSqliteBulkInsert(benchmark::State &state) { FloorSqlite(state, false); }
void BM_FloorSqliteBulkInsertCommitPerAudit(benchmark::State &state) { FloorSqlite(state, true); }

// COPY's text format: tabs between fields, backslash escapes.
QByteArray CopyText(const std::vector<QStringList> &rows)
{
    QByteArray text;
    for (const QStringList &row : rows) {
        for (int c = 0; c < row.size(); ++c) {
            QByteArray field = row[c].toUtf8();
            // Backslashes must be doubled first, or those added for tabs and line ends would be
            // doubled too. It also keeps a field reading \N from being taken as NULL; an empty
            // field arrives as an empty string.
            field.replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n").replace('\r', "\\r");
            text += (c ? "\t" : "") + field;
        }
        text += '\n';
    }
    return text;
}

// Only for commands that return no rows: a SELECT reports another status and would throw. The
// result can be cleared first because the error message belongs to the connection.
void PgExec(PGconn *conn, const char *sql)
{
    PGresult *res = PQexec(conn, sql);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    Check(ok, PQerrorMessage(conn));
}

void PgCopy(PGconn *conn, const char *table, const char *columns, const QByteArray &data)
{
    const QByteArray sql = QStringLiteral("COPY %1 (%2) FROM STDIN").arg(table, columns).toUtf8();
    PGresult *res = PQexec(conn, sql.constData());
    Check(PQresultStatus(res) == PGRES_COPY_IN, PQerrorMessage(conn));
    PQclear(res);
    // A 1 means only that the data was queued; a row the server rejects shows up in the result
    // read after the end of the copy.
    Check(PQputCopyData(conn, data.constData(), int(data.size())) == 1, PQerrorMessage(conn));
    // The null message ends the copy normally; a text here would make the server fail it.
    Check(PQputCopyEnd(conn, nullptr) == 1, PQerrorMessage(conn));
    res = PQgetResult(conn);
    Check(PQresultStatus(res) == PGRES_COMMAND_OK, PQerrorMessage(conn));
    PQclear(res);
    // Results are read until null, which tells that the COPY is finished and the connection is
    // free for the next command.
    while ((res = PQgetResult(conn)))
        PQclear(res);
}

void BM_FloorPostgresCopy(benchmark::State &state)
{
    Cluster();
    const TRows rows = RowsOf(Payloads());
    // The COPY text is made before the loop, so the timed part is only sending it and the server's
    // work.
    const QByteArray audits = CopyText(rows.Audits), payloads = CopyText(rows.Payloads),
                     observations = CopyText(rows.Observations), figures = CopyText(rows.Figures);
    for (auto _ : state) {
        state.PauseTiming();
        TTestDatabase fresh(TTestEngine::PostgreSQL);
        OpenFresh(fresh);
        PGconn *conn = PQconnectdb(fresh.Url().toUtf8().constData());
        Check(PQstatus(conn) == CONNECTION_OK, PQerrorMessage(conn));
        // The identity column takes the ids given.
        PgExec(conn, "ALTER TABLE audits ALTER COLUMN id SET GENERATED BY DEFAULT");
        state.ResumeTiming();
        // One transaction around all four tables, so the floor pays for a single commit.
        PgExec(conn, "BEGIN");
        PgCopy(conn, "audits", AuditColumns, audits);
        PgCopy(conn, "audit_payloads", PayloadColumns, payloads);
        PgCopy(conn, "observations", ObservationColumns, observations);
        PgCopy(conn, "audit_hcp_figures", FigureColumns, figures);
        PgExec(conn, "COMMIT");
        state.PauseTiming();
        // The connection is closed before fresh goes out of scope with the database it was using.
        PQfinish(conn);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * AuditCount);
}

} // namespace

// Each engine's store case is registered next to its floors, so they print together. Real time is
// used because much of the work is waiting for the disk or the PostgreSQL server, which this
// process's CPU time does not show.
BENCHMARK(BM_StoreAudit)->Arg(int(TTestEngine::SQLite))->ArgName("sqlite")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSqliteBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSqliteBulkInsertCommitPerAudit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreAudit)->Arg(int(TTestEngine::PostgreSQL))->ArgName("postgresql")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorPostgresCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
