#pragma once
// The two database engines behind one small interface: pooled connections,
// statements with $1..$n parameters (one SQL text for both engines), transactions.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kivo::server {

enum class TDbEngine { SQLite, PostgreSQL };

// A parameter: NULL, an integer, a number or a text.
using TDbValue = std::variant<std::monostate, qint64, double, QString>;
using TDbParams = std::vector<TDbValue>;

// Rows of a query, every cell as its text (UTF-8) or NULL.
class TDbResult {
public:
    int Rows() const { return int(FRows.size()); }
    int Columns() const { return FColumns; }
    bool IsNull(int row, int column) const { return !FRows[row][column].has_value(); }
    QString Text(int row, int column) const;
    qint64 Int(int row, int column) const;
    double Double(int row, int column) const;
    std::optional<double> OptionalDouble(int row, int column) const;

    void Reset(int columns)
    {
        FColumns = columns;
        FRows.clear();
    }
    std::vector<std::optional<QByteArray>> &AddRow()
    {
        FRows.emplace_back(FColumns);
        return FRows.back();
    }

private:
    int FColumns = 0;
    std::vector<std::vector<std::optional<QByteArray>>> FRows;
};

// One connection; used by one thread at a time (the pool hands it out).
class TDbConnection {
public:
    virtual ~TDbConnection() = default;
    // A statement with parameters, prepared once per connection and SQL text.
    // result may be null when the rows are not wanted.
    virtual bool Exec(const QString &sql, const TDbParams &params, TDbResult *result, QString *error) = 0;
    // Several statements without parameters (migrations).
    virtual bool ExecScript(const QString &sql, QString *error) = 0;
    // Whether Copy is there: the engine's own bulk path (PostgreSQL's COPY), cheaper
    // than a multi-row insert for many rows.
    virtual bool CanCopy() const { return false; }
    // Rows of columns.size() values each into table (and columns: names of ours, never
    // outside input), in the current transaction.
    virtual bool Copy(const QString &table, const QStringList &columns, const TDbParams &values, QString *error);
    // write: SQLite takes the write lock at once (BEGIN IMMEDIATE), so two writers
    // never deadlock upgrading a read lock.
    virtual bool Begin(bool write, QString *error) = 0;
    virtual bool Commit(QString *error) = 0;
    virtual void Rollback() = 0;
    // False once the link to the server is gone; the pool drops such a connection.
    virtual bool Healthy() = 0;
    // The last failure may pass when the work runs again: a lost link, a deadlock
    // or a serialisation failure the server resolved by cancelling us.
    virtual bool Retryable() = 0;
};

class TDatabase;

// A connection borrowed from the pool; returned when this goes out of scope.
class TPooledConnection {
public:
    TPooledConnection() = default;
    TPooledConnection(TDatabase *owner, std::unique_ptr<TDbConnection> connection);
    TPooledConnection(TPooledConnection &&other) noexcept = default;
    TPooledConnection &operator=(TPooledConnection &&other) noexcept;
    ~TPooledConnection();
    explicit operator bool() const { return FConnection != nullptr; }
    TDbConnection *operator->() const { return FConnection.get(); }
    TDbConnection &operator*() const { return *FConnection; }

private:
    void Release();
    TDatabase *FOwner = nullptr;
    std::unique_ptr<TDbConnection> FConnection;
};

class TDatabase {
public:
    virtual ~TDatabase();
    // databaseUrl empty: SQLite in the file sqlitePath. Otherwise a PostgreSQL URL
    // ("postgresql://..." or "postgres://..."). Opens one connection to check.
    static std::unique_ptr<TDatabase> Open(const QString &sqlitePath, const QString &databaseUrl, QString *error);

    TDbEngine Engine() const { return FEngine; }
    // A healthy connection: an idle one, or a new one.
    TPooledConnection Acquire(QString *error);

    // work inside one transaction, committed when it returns true. A PostgreSQL link
    // lost on the way (a server restart) is re-established and the whole work run
    // once more, so work must only touch the database.
    bool Transaction(bool write, const std::function<bool(TDbConnection &, QString *)> &work, QString *error);
    // work of one statement, without BEGIN and COMMIT around it (the statement is its
    // own transaction): two round trips fewer; retried as Transaction is.
    bool Single(const std::function<bool(TDbConnection &, QString *)> &work, QString *error);

    // A write transaction that may rebuild tables. SQLite drops a rebuilt parent table
    // only with foreign keys off (with them on, the drop would cascade into its
    // children), so it runs on a connection of its own that never joins the pool, and
    // every foreign key is checked before COMMIT.
    bool SchemaTransaction(const std::function<bool(TDbConnection &, QString *)> &work, QString *error);

    // A test seam: the answers of the next count commits (of any database of this
    // process) are lost after the commit took effect, as a dropped link can lose them,
    // so each transaction runs again as after a lost link.
    static void LoseCommitAnswers(int count);

protected:
    explicit TDatabase(TDbEngine engine);
    virtual std::unique_ptr<TDbConnection> Connect(QString *error) = 0;

private:
    friend class TPooledConnection;
    bool Run(bool transaction, bool write, const std::function<bool(TDbConnection &, QString *)> &work,
             QString *error);
    void GiveBack(std::unique_ptr<TDbConnection> connection);

    TDbEngine FEngine;
    struct TPool;
    std::unique_ptr<TPool> FPool;
};

} // namespace kivo::server
