/*
 * Runs SQL on a SQLite file or a PostgreSQL server behind one connection interface, with
 * parameters written $1, $2 and result cells held as text bytes or no value. Open picks the engine
 * from the URL. Work given to Transaction or Single goes through Run, which borrows a pooled
 * connection, calls the work and, after a failure worth a rerun, starts over on a newly acquired
 * connection, three attempts at the outside. The work must therefore bear being called again.
 * Schema changes on SQLite take a connection of their own, outside the pool. Prepared statements
 * belong to the connection that made them, and the mutex guards the list of idle connections.
 */
#include "serverdb.h"
#include "datafolder.h"

#include <atomic>

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <sqlite3.h>
#include <unordered_map>

namespace kivo::server {

namespace {

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// ---------------------------------------------------------------- SQLite

class TSqliteConnection : public TDbConnection {
public:
    explicit TSqliteConnection(sqlite3 *db) : FDb(db) {}
    ~TSqliteConnection() override
    {
        // Statements go before the handle: sqlite3_close_v2 keeps a connection with unfinalized
        // statements alive until the last of them is gone.
        for (auto &[sql, statement] : FStatements)
            sqlite3_finalize(statement.Handle);
        sqlite3_close_v2(FDb);
    }

    // Binds, steps to the end and resets a cached statement. With a null result the rows are still
    // stepped through, so the statement takes full effect. Rows read before a failure stay in
    // result, so callers must go by the return value.
    bool Exec(const QString &sql, const TDbParams &params, TDbResult *result, QString *error) override
    {
        TStatement *statement = Prepare(sql, error);
        if (!statement)
            return false;
        sqlite3_stmt *handle = statement->Handle;
        // SQLite counts parameters from 1, so params[0] goes to index 1. Values beyond the
        // statement's Count are ignored; parameters without a value stay NULL.
        for (size_t i = 0; i < params.size() && int(i) < statement->Count; ++i) {
            const int index = int(i) + 1;
            const TDbValue &value = params[i];
            if (std::holds_alternative<qint64>(value))
                sqlite3_bind_int64(handle, index, std::get<qint64>(value));
            else if (std::holds_alternative<double>(value))
                sqlite3_bind_double(handle, index, std::get<double>(value));
            else if (std::holds_alternative<QString>(value)) {
                const QByteArray text = std::get<QString>(value).toUtf8();
                // SQLITE_TRANSIENT makes SQLite take its own copy: text is gone at the end of this
                // branch, before the first step reads it.
                sqlite3_bind_text(handle, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            } else
                sqlite3_bind_null(handle, index);
        }
        const int columns = sqlite3_column_count(handle);
        if (result)
            result->Reset(columns);
        int rc;
        while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
            if (!result)
                continue;
            auto &row = result->AddRow();
            for (int c = 0; c < columns; ++c) {
                // The type is asked before the text: sqlite3_column_text may convert the value,
                // after which the type is no longer defined.
                const int type = sqlite3_column_type(handle, c);
                // SQLite's own text of a REAL has 15 digits: a computed value (200/3) would
                // come back other than it went in, and other than PostgreSQL gives it
                if (type == SQLITE_FLOAT)
                    row[c] = QByteArray::number(sqlite3_column_double(handle, c), 'g', QLocale::FloatingPointShortest);
                else if (type != SQLITE_NULL) {
                    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(handle, c));
                    // The length is asked after the text, so it counts the UTF-8 bytes just
                    // produced. The bytes are copied because the pointer dies with the next step
                    // or reset.
                    row[c] = QByteArray(text, sqlite3_column_bytes(handle, c));
                }
            }
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok)
            SetError(error, QStringLiteral("SQLite: %1").arg(QString::fromUtf8(sqlite3_errmsg(FDb))));
        // Set on success too, so a lock met by an earlier statement does not make a later failure
        // look worth a rerun.
        FBusy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
        // Without the reset the cached statement would stay active, hold its locks, and refuse new
        // bindings at its next use.
        sqlite3_reset(handle);
        // A reset keeps the bindings. Clearing them frees the copied texts and keeps old values
        // out of a later call that passes fewer parameters.
        sqlite3_clear_bindings(handle);
        return ok;
    }

    // Takes several statements separated by semicolons, keeps none of them prepared and drops any
    // rows. It stops at the first that fails; those before it stay done unless a transaction is
    // open.
    bool ExecScript(const QString &sql, QString *error) override
    {
        char *message = nullptr;
        const int rc = sqlite3_exec(FDb, sql.toUtf8().constData(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            SetError(error, QStringLiteral("SQLite: %1").arg(QString::fromUtf8(message ? message : sqlite3_errstr(rc))));
            sqlite3_free(message);
            FBusy = rc == SQLITE_BUSY;
            return false;
        }
        return true;
    }

    bool Begin(bool write, QString *error) override
    {
        // IMMEDIATE takes the write lock here, where the busy timeout applies. A plain BEGIN that
        // reads first and writes later can fail with SQLITE_BUSY at once if another connection has
        // written in between.
        return ExecScript(write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"), error);
    }
    bool Commit(QString *error) override { return ExecScript(QStringLiteral("COMMIT"), error); }
    void Rollback() override
    {
        // Autocommit is on when no transaction is open: none begun, already committed, or rolled
        // back by SQLite itself after an error. Rollback then does nothing, which GiveBack counts
        // on.
        if (!sqlite3_get_autocommit(FDb))
            sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool Healthy() override { return true; }
    bool Retryable() override { return FBusy; }

private:
    struct TStatement {
        sqlite3_stmt *Handle = nullptr;
        int Count = 0; // parameters ?1 .. ?Count
    };

    // SQLite takes "$n" for a name and "?n" for a number, and looks either up among
    // the parameters before it while it prepares: a multi-row insert of thousands of
    // parameters took quadratic time. $1, $2, ... each once and in order become plain
    // "?", which costs nothing to number; otherwise $n becomes ?n.
    static QByteArray NumberedParameters(const QString &sql)
    {
        // Both forms are built in one pass. "VALUES ($1, $2)" gives "VALUES (?, ?)"; "a = $1 OR b
        // = $1" breaks the order at the second $1, where 2 was due, and gives "a = ?1 OR b = ?1".
        const QByteArray text = sql.toUtf8();
        QByteArray plain, numbered;
        plain.reserve(text.size());
        numbered.reserve(text.size());
        bool quoted = false, inOrder = true;
        int next = 1;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // A $ inside a string literal is copied as it stands. A doubled quote flips the flag
            // twice, so the literal goes on after it.
            if (c == '\'')
                quoted = !quoted;
            if (quoted || c != '$' || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') {
                plain += c;
                numbered += c;
                continue;
            }
            qsizetype end = i + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            const QByteArrayView digits(text.constData() + i + 1, end - i - 1);
            inOrder = inOrder && digits.toInt() == next++;
            plain += '?';
            numbered += '?' + digits.toByteArray();
            // The loop's own ++i then lands on the first character after the digits: for $12 at 5,
            // end is 8, i becomes 7 and the next pass reads 8.
            i = end - 1;
        }
        return inOrder ? plain : numbered;
    }

    // Looks the statement up by its SQL as the caller wrote it. Entries stay as long as the
    // connection, so values belong in parameters: SQL with values spliced in would add an entry
    // for each. The pointer returned stays valid when the map grows, since unordered_map does not
    // move its elements.
    TStatement *Prepare(const QString &sql, QString *error)
    {
        auto found = FStatements.find(sql);
        if (found != FStatements.end())
            return &found->second;
        TStatement statement;
        const QByteArray text = NumberedParameters(sql);
        // Only the first statement of the text is prepared, as no tail is asked for; several at
        // once need ExecScript. On failure Handle stays null, so nothing is left to finalize.
        if (sqlite3_prepare_v3(FDb, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &statement.Handle,
                               nullptr) != SQLITE_OK) {
            SetError(error, QStringLiteral("SQLite: %1").arg(QString::fromUtf8(sqlite3_errmsg(FDb))));
            return nullptr;
        }
        // This is the highest parameter number, not the number of places: "a = ?1 OR b = ?1" gives
        // 1.
        statement.Count = sqlite3_bind_parameter_count(statement.Handle);
        return &FStatements.emplace(sql, statement).first->second;
    }

    sqlite3 *FDb;
    bool FBusy = false;
    std::unordered_map<QString, TStatement> FStatements;
};

class TSqliteDatabase : public TDatabase {
public:
    explicit TSqliteDatabase(const QString &path) : TDatabase(TDbEngine::SQLite), FPath(path) {}

protected:
    std::unique_ptr<TDbConnection> Connect(QString *error) override
    {
        sqlite3 *db = nullptr;
        // NOMUTEX leaves out SQLite's locking per connection, so a connection may serve only one
        // thread at a time. The pool keeps to this by handing each to one borrower.
        const int rc = sqlite3_open_v2(QFile::encodeName(FPath).constData(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            SetError(error, QStringLiteral("cannot open %1: %2").arg(FPath, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))));
            // SQLite usually hands out a handle even when the open fails; it carries the message
            // and still has to be closed. Closing null does nothing.
            sqlite3_close_v2(db);
            return nullptr;
        }
        // A writer waits for another (thread or process) instead of failing at once.
        sqlite3_busy_timeout(db, 30000);
        auto connection = std::make_unique<TSqliteConnection>(db);
        // synchronous=FULL: a commit is on the disk before the device hears result=1.
        if (!connection->ExecScript(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                                                   "PRAGMA foreign_keys=ON;"),
                                    error))
            return nullptr;
        return connection;
    }

private:
    QString FPath;
};

// ------------------------------------------------------------ PostgreSQL

void IgnoreNotice(void *, const char *) {}

class TPgConnection : public TDbConnection {
public:
    // Takes over conn, which the destructor finishes. Without a processor of its own libpq would
    // print the server's notices to stderr.
    explicit TPgConnection(PGconn *conn) : FConn(conn) { PQsetNoticeProcessor(FConn, IgnoreNotice, nullptr); }
    ~TPgConnection() override { PQfinish(FConn); }

    // Prepares each SQL text once per connection, under the names k0, k1 and so on. The entry is
    // added only after the server accepts the statement, so a refused one leaves its name free for
    // the next.
    bool Exec(const QString &sql, const TDbParams &params, TDbResult *result, QString *error) override
    {
        FTransient = false;
        auto found = FStatements.find(sql);
        if (found == FStatements.end()) {
            const QByteArray name = "k" + QByteArray::number(qulonglong(FStatements.size()));
            // No parameter types are given, so the server infers them from where the parameters
            // stand in the SQL.
            PGresult *prepared = PQprepare(FConn, name.constData(), sql.toUtf8().constData(), 0, nullptr);
            const bool ok = Check(prepared, error);
            PQclear(prepared);
            if (!ok)
                return false;
            found = FStatements.emplace(sql, name).first;
        }
        // texts owns the bytes and values points into them. Both have their full size from the
        // start, so no pointer moves; one left null is sent as SQL NULL.
        std::vector<QByteArray> texts(params.size());
        std::vector<const char *> values(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            const TDbValue &value = params[i];
            if (std::holds_alternative<qint64>(value))
                texts[i] = QByteArray::number(std::get<qint64>(value));
            else if (std::holds_alternative<double>(value))
                texts[i] = QByteArray::number(std::get<double>(value), 'g', 17);
            else if (std::holds_alternative<QString>(value))
                texts[i] = std::get<QString>(value).toUtf8();
            else
                continue;
            values[i] = texts[i].constData();
        }
        // Null lengths and formats mean that parameters travel as zero-terminated text, and the
        // last 0 asks for the results as text.
        PGresult *res = PQexecPrepared(FConn, found->second.constData(), int(params.size()), values.data(), nullptr,
                                       nullptr, 0);
        const bool ok = Check(res, error);
        if (ok && result) {
            const int rows = PQntuples(res);
            const int columns = PQnfields(res);
            result->Reset(columns);
            for (int r = 0; r < rows; ++r) {
                auto &row = result->AddRow();
                for (int c = 0; c < columns; ++c)
                    if (!PQgetisnull(res, r, c))
                        row[c] = QByteArray(PQgetvalue(res, r, c), PQgetlength(res, r, c));
            }
        }
        PQclear(res);
        return ok;
    }

    bool CanCopy() const override { return true; }

    // values holds the rows one after another, so its size must be a multiple of the number of
    // columns. Columns a, b with 1, "x", 2 and no value become the lines "1<tab>x" and "2<tab>\N".
    bool Copy(const QString &table, const QStringList &columns, const TDbParams &values, QString *error) override
    {
        FTransient = false;
        PGresult *start =
            PQexec(FConn, ("COPY " + table + " (" + columns.join(QLatin1String(", ")) + ") FROM STDIN").toUtf8().constData());
        const bool copying = start && PQresultStatus(start) == PGRES_COPY_IN;
        if (!copying) {
            Check(start, error);
            PQclear(start);
            return false;
        }
        PQclear(start);
        // the text format: tab between values, a line per row, \N for none
        QByteArray data;
        const qsizetype width = columns.size();
        for (size_t i = 0; i < values.size(); ++i) {
            const TDbValue &value = values[i];
            if (std::holds_alternative<qint64>(value))
                data += QByteArray::number(std::get<qint64>(value));
            else if (std::holds_alternative<double>(value))
                data += QByteArray::number(std::get<double>(value), 'g', 17);
            else if (std::holds_alternative<QString>(value))
                AppendCopyText(data, std::get<QString>(value).toUtf8());
            else
                data += "\\N";
            // With a width of 2, value 0 gives 1 % 2 = 1 and a tab, value 1 gives 2 % 2 = 0 and
            // ends the row.
            data += qsizetype(i + 1) % width == 0 ? '\n' : '\t';
        }
        const bool put = PQputCopyData(FConn, data.constData(), int(data.size())) == 1;
        // The COPY is ended even when the data could not be put. The message then makes the server
        // fail it, so that no part of the rows is kept.
        const bool sent = PQputCopyEnd(FConn, put ? nullptr : "the rows could not be sent") == 1 && put;
        if (!sent)
            SetError(error, QStringLiteral("PostgreSQL: %1").arg(QString::fromUtf8(PQerrorMessage(FConn)).trimmed()));
        // every result up to the end: the COPY's own, or why it failed
        bool ok = sent;
        // libpq takes no new command until PQgetResult has returned null. After the first failure
        // the rest is read without Check, which keeps the first message.
        while (PGresult *res = PQgetResult(FConn)) {
            // While the connection is still in COPY mode PQgetResult gives this same status again
            // and again, so the loop has to leave by itself.
            const bool stillCopying = PQresultStatus(res) == PGRES_COPY_IN;
            if (ok)
                ok = Check(res, error);
            PQclear(res);
            if (stillCopying)
                break;
        }
        return ok;
    }

    bool ExecScript(const QString &sql, QString *error) override
    {
        FTransient = false;
        // PQexec runs several statements as one implicit transaction unless the text has its own
        // BEGIN or COMMIT. It stops at the first error and returns only the last result.
        PGresult *res = PQexec(FConn, sql.toUtf8().constData());
        const bool ok = Check(res, error);
        PQclear(res);
        return ok;
    }

    // The write flag has no use here: PostgreSQL locks rows as they are written, and a deadlock
    // between writers shows up as a transient error in Check.
    bool Begin(bool, QString *error) override { return ExecScript(QStringLiteral("BEGIN"), error); }
    bool Commit(QString *error) override { return ExecScript(QStringLiteral("COMMIT"), error); }
    void Rollback() override
    {
        // On a broken link there is nobody to tell, and the server drops the open transaction
        // itself.
        if (PQstatus(FConn) == CONNECTION_OK && PQtransactionStatus(FConn) != PQTRANS_IDLE)
            PQclear(PQexec(FConn, "ROLLBACK"));
    }
    bool Healthy() override { return PQstatus(FConn) == CONNECTION_OK; }
    // A lost link counts as worth a rerun because GiveBack drops the dead connection and Run then
    // acquires another.
    bool Retryable() override { return !Healthy() || FTransient; }

private:
    // Unescaped, these characters would end a value or a row or start an escape. A text that reads
    // \N goes out as \\N and so stays a text instead of becoming NULL.
    static void AppendCopyText(QByteArray &data, const QByteArray &text)
    {
        for (const char c : text) {
            switch (c) {
            case '\\': data += "\\\\"; break;
            case '\n': data += "\\n"; break;
            case '\r': data += "\\r"; break;
            case '\t': data += "\\t"; break;
            default: data += c;
            }
        }
    }

    // Only a finished command or a set of rows passes; other states, COPY_IN among them, count as
    // failure. FTransient is written on failure only, so callers clear it first. The result stays
    // the caller's to clear.
    bool Check(PGresult *res, QString *error)
    {
        const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return true;
        const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        // 40001 serialisation failure, 40P01 deadlock: the server cancelled us, a rerun passes.
        FTransient = state && (qstrcmp(state, "40001") == 0 || qstrcmp(state, "40P01") == 0);
        const QString message = QString::fromUtf8(res ? PQresultErrorMessage(res) : PQerrorMessage(FConn)).trimmed();
        SetError(error, QStringLiteral("PostgreSQL: %1").arg(message.isEmpty() ? QStringLiteral("no answer") : message.section('\n', 0, 0)));
        return false;
    }

    PGconn *FConn;
    bool FTransient = false;
    std::unordered_map<QString, QByteArray> FStatements;
};

class TPgDatabase : public TDatabase {
public:
    explicit TPgDatabase(const QString &url) : TDatabase(TDbEngine::PostgreSQL), FUrl(url.toUtf8()) {}

protected:
    std::unique_ptr<TDbConnection> Connect(QString *error) override
    {
        PGconn *conn = PQconnectdb(FUrl.constData());
        if (PQstatus(conn) != CONNECTION_OK) {
            // The message names host and port, never the password of the URL.
            SetError(error, QStringLiteral("PostgreSQL: %1").arg(QString::fromUtf8(PQerrorMessage(conn)).trimmed().section('\n', 0, 0)));
            // PQconnectdb returns an object for a failed connection too; it holds the message read
            // above and must be finished.
            PQfinish(conn);
            return nullptr;
        }
        // Texts are converted with toUtf8 and fromUtf8 throughout, so the link must speak UTF-8
        // whatever the database's own encoding.
        PQsetClientEncoding(conn, "UTF8");
        return std::make_unique<TPgConnection>(conn);
    }

private:
    QByteArray FUrl;
};

} // namespace

// ---------------------------------------------------------------- common

bool TDbConnection::Copy(const QString &, const QStringList &, const TDbParams &, QString *error)
{
    SetError(error, QStringLiteral("this engine has no bulk copy"));
    return false;
}

// NULL comes back as a null QString, and as 0 from Int and Double. Where that differs from a
// stored empty text or zero, ask IsNull or OptionalDouble. Row and column are not checked here.
QString TDbResult::Text(int row, int column) const
{
    const auto &cell = FRows[row][column];
    return cell ? QString::fromUtf8(*cell) : QString();
}

qint64 TDbResult::Int(int row, int column) const
{
    const auto &cell = FRows[row][column];
    // Text that is no whole number, such as "1.5" or PostgreSQL's "t" for true, also gives 0.
    return cell ? cell->toLongLong() : 0;
}

double TDbResult::Double(int row, int column) const
{
    const auto &cell = FRows[row][column];
    return cell ? cell->toDouble() : 0;
}

std::optional<double> TDbResult::OptionalDouble(int row, int column) const
{
    if (IsNull(row, column))
        return std::nullopt;
    return Double(row, column);
}

TPooledConnection::TPooledConnection(TDatabase *owner, std::unique_ptr<TDbConnection> connection)
    : FOwner(owner), FConnection(std::move(connection))
{
}

TPooledConnection &TPooledConnection::operator=(TPooledConnection &&other) noexcept
{
    if (this != &other) {
        // The connection held so far goes back to its own pool before FOwner is overwritten. The
        // source keeps its owner but has no connection left, so its destructor gives nothing back.
        Release();
        FOwner = other.FOwner;
        FConnection = std::move(other.FConnection);
    }
    return *this;
}

TPooledConnection::~TPooledConnection() { Release(); }

// Hands the connection to the owner's GiveBack; a second call finds none and does nothing. FOwner
// is a plain pointer, so the TDatabase must outlive the connections borrowed from it.
void TPooledConnection::Release()
{
    if (FOwner && FConnection)
        FOwner->GiveBack(std::move(FConnection));
    FConnection.reset();
}

// Idle is touched only under Mutex. Connections on loan are not recorded here.
struct TDatabase::TPool {
    std::mutex Mutex;
    std::vector<std::unique_ptr<TDbConnection>> Idle;
};

// Idle connections kept; more may be open while many threads work at once.
constexpr size_t MaxIdle = 16;

TDatabase::TDatabase(TDbEngine engine) : FEngine(engine), FPool(std::make_unique<TPool>()) {}

// Defined here, after TPool, because unique_ptr needs the complete type to delete it.
TDatabase::~TDatabase() = default;

std::unique_ptr<TDatabase> TDatabase::Open(const QString &sqlitePath, const QString &databaseUrl, QString *error)
{
    std::unique_ptr<TDatabase> db;
    if (databaseUrl.isEmpty()) {
        // Comes before the first connect, which would create a missing database file; a failure
        // here stops the open before that.
        if (!PrivateStoreFiles(sqlitePath, error))
            return nullptr;
        db = std::make_unique<TSqliteDatabase>(sqlitePath);
    }
    else if (databaseUrl.startsWith(QLatin1String("postgresql://")) || databaseUrl.startsWith(QLatin1String("postgres://")))
        db = std::make_unique<TPgDatabase>(databaseUrl);
    else {
        SetError(error, QStringLiteral("unknown database URL (postgresql://... expected)"));
        return nullptr;
    }
    // Connects once, so that a bad path or an unreachable server shows up now. The temporary
    // returns to the pool at the end of the condition and serves the first caller.
    if (!db->Acquire(error))
        return nullptr;
    return db;
}

// Takes the connection returned last and drops unhealthy ones on the way. Healthy reports only
// what is known so far: a link that died while idle may pass and fail at its first command, which
// Run then repeats. Connect runs after the lock is released, so a slow one holds up no other
// thread.
TPooledConnection TDatabase::Acquire(QString *error)
{
    {
        std::lock_guard lock(FPool->Mutex);
        while (!FPool->Idle.empty()) {
            std::unique_ptr<TDbConnection> connection = std::move(FPool->Idle.back());
            FPool->Idle.pop_back();
            if (connection->Healthy())
                return TPooledConnection(this, std::move(connection));
        }
    }
    std::unique_ptr<TDbConnection> connection = Connect(error);
    if (!connection)
        return {};
    return TPooledConnection(this, std::move(connection));
}

void TDatabase::GiveBack(std::unique_ptr<TDbConnection> connection)
{
    // Ends whatever transaction the borrower left open, so the next one starts clean. Done before
    // the lock, since on PostgreSQL it may wait for the server.
    connection->Rollback();
    std::lock_guard lock(FPool->Mutex);
    if (!connection->Healthy()) {
        // The server went away: the other idle links are as dead as this one.
        FPool->Idle.clear();
        return;
    }
    // Beyond MaxIdle the connection is closed when it goes out of scope.
    if (FPool->Idle.size() < MaxIdle)
        FPool->Idle.push_back(std::move(connection));
}

bool TDatabase::Transaction(bool write, const std::function<bool(TDbConnection &, QString *)> &work, QString *error)
{
    return Run(true, write, work, error);
}

// No BEGIN is sent, so each statement commits by itself. A rerun repeats the whole work, including
// statements that already took effect.
bool TDatabase::Single(const std::function<bool(TDbConnection &, QString *)> &work, QString *error)
{
    return Run(false, false, work, error);
}

bool TDatabase::SchemaTransaction(const std::function<bool(TDbConnection &, QString *)> &work, QString *error)
{
    if (FEngine != TDbEngine::SQLite)
        return Transaction(true, work, error);
    const auto foreignKeysHold = [](TDbConnection &c, QString *e) {
        TDbResult r;
        if (!c.Exec(QStringLiteral("PRAGMA foreign_key_check"), {}, &r, e))
            return false;
        if (r.Rows())
            SetError(e, QStringLiteral("a row of table %1 refers to a row of %2 that is not there")
                            .arg(r.Text(0, 0), r.Text(0, 2)));
        return r.Rows() == 0;
    };
    constexpr int Attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const std::unique_ptr<TDbConnection> connection = Connect(error);
        if (!connection)
            return false;
        if (connection->ExecScript(QStringLiteral("PRAGMA foreign_keys=OFF"), error) && connection->Begin(true, error)
            && work(*connection, error) && foreignKeysHold(*connection, error) && connection->Commit(error))
            return true;
        // A dangling row is not tried again: the check itself ran to its end, which cleared FBusy.
        const bool again = connection->Retryable() && attempt < Attempts;
        connection->Rollback();
        if (!again)
            return false;
    }
}

namespace {
// Commits still to be reported as lost, shared by all databases of the process.
std::atomic<int> lostCommitAnswers{0};
}

// After a call with 1, the next successful write transaction is committed, reported as failed and
// run again, so its work meets the rows it has already written.
void TDatabase::LoseCommitAnswers(int count) { lostCommitAnswers = count; }

// An error text from an earlier attempt can remain in *error after a later one succeeds, so only
// the return value tells the outcome. If the link breaks during COMMIT, the transaction may have
// been applied and is still run again; work that must count once has to recognise its own earlier
// rows.
bool TDatabase::Run(bool transaction, bool write, const std::function<bool(TDbConnection &, QString *)> &work,
                    QString *error)
{
    constexpr int Attempts = 3;
    for (int attempt = 1;; ++attempt) {
        // Declared inside the loop, so each attempt gives its connection back before the next one
        // acquires.
        TPooledConnection connection = Acquire(error);
        if (!connection)
            return false;
        bool ok = transaction ? connection->Begin(write, error) && work(*connection, error)
                                    && connection->Commit(error)
                              : work(*connection, error);
        bool lost = false;
        // fetch_sub returns the count before it: if two threads both load 1, they get 1 and 0, and
        // only the first loses its answer.
        if (ok && transaction && write && lostCommitAnswers.load() > 0 && lostCommitAnswers.fetch_sub(1) > 0) {
            SetError(error, QStringLiteral("the answer to COMMIT was lost"));
            ok = false;
            lost = true;
        }
        if (ok)
            return true;
        // Asked before Rollback, which may itself talk to the server and change the state of the
        // link.
        const bool again = (lost || connection->Retryable()) && attempt < Attempts;
        connection->Rollback();
        if (!again)
            return false;
    }
}

} // namespace kivo::server
