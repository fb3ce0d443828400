/*
 * Copies a store into a single backup file and fills an empty store from one, for SQLite and
 * PostgreSQL. BackupStore writes a .part file beside the target, through SQLite's backup interface
 * or pg_dump, and renames it once complete. RestoreStore tells the two formats apart by content; a
 * TBackupReader then streams the rows in batches to a sink that inserts them, so a backup of one
 * engine can go into the other. The restore is one schema transaction: tables at the backup's
 * version, then the rows, then the migrations up to the latest version.
 */
#include "serverbackup.h"
#include "platform/files.h"

#include <algorithm>
#include "serverdb.h"
#include "datafolder.h"
#include "serverschema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <libpq-fe.h>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

namespace kivo::server {

namespace {

const char *const SqliteMagic = "SQLite format 3";
const char *const DumpComplete = "-- PostgreSQL database dump complete";
// Rows per INSERT statement of a restore.
constexpr int BatchRows = 200;

// Sets the message and hands the outcome back, so that a caller can fail in one return statement.
// error may be null here.
TBackupOutcome Fail(QString *error, TBackupOutcome outcome, const QString &text)
{
    if (error)
        *error = text;
    return outcome;
}

// Makes an identifier usable inside SQL text, where it cannot be a bound parameter. Quotes within
// it are doubled: a"b becomes "a""b".
QString Quoted(const QString &identifier)
{
    QString text = identifier;
    return '"' + text.replace('"', QLatin1String("\"\"")) + '"';
}

// A null handle is what sqlite3_open_v2 leaves when it could not even allocate one, hence the
// fixed text.
QString SqliteError(sqlite3 *db) { return QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"); }

struct TSqliteCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using TSqlite = std::unique_ptr<sqlite3, TSqliteCloser>;

// Opens an existing database file. Neither caller's flags include SQLITE_OPEN_CREATE, so a missing
// file is an error and not a new empty database.
TSqlite OpenSqlite(const QString &path, int flags, QString *error)
{
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    // SQLite can hand out a handle even when opening fails, and that one must be closed too.
    // Owning it before the check covers both ways out, and the message is read while the handle is
    // still open.
    TSqlite owned(db);
    if (rc != SQLITE_OK) {
        if (error)
            *error = SqliteError(db);
        return nullptr;
    }
    // Wait up to 30 seconds for a lock another process holds, instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 30000);
    return owned;
}

// The first column of the first row of sql as an integer; nullopt with *error on failure.
std::optional<qint64> SqliteInteger(sqlite3 *db, const char *sql, QString *error)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        *error = SqliteError(db);
        return std::nullopt;
    }
    // MAX over an empty table still yields one row, holding NULL, which reads as 0 here. An empty
    // schema_version therefore gives version 0, not a failure, and OpenBackup refuses that as
    // below 1.
    const int rc = sqlite3_step(statement);
    std::optional<qint64> value;
    if (rc == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    else
        *error = SqliteError(db);
    sqlite3_finalize(statement);
    return value;
}

// The copy in the making, readable by its owner only: it holds the password hashes.
// False with the system's reason.
bool CreatePrivate(const QString &temp, const QByteArray &start, QString *reason)
{
    // The permissions are narrowed before the first byte is written, and later writers reopen this
    // same file, so they keep them. start may be empty: SQLite takes an empty file as an empty
    // database.
    QFile file(temp);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && file.write(start) == start.size())
        return true;
    *reason = file.errorString();
    return false;
}

// Replaces file with the finished copy temp, flushed to the disk first.
bool Publish(const QString &temp, const QString &file, QString *error)
{
    // The order matters: fsync puts the content on the disk before the rename makes it visible
    // under the final name. temp lies in the same folder as file, so the rename replaces an older
    // backup in one step, and a failure up to then leaves that older backup as it was.
    QFile written(temp);
    QString reason;
    if (!written.open(QIODevice::ReadOnly))
        reason = written.errorString();
    else if (::fsync(written.handle()) != 0
             || std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file).constData()) != 0)
        reason = SystemReason(errno);
    if (reason.isEmpty())
        return true;
    *error = file + ": cannot write the backup: " + reason;
    QFile::remove(temp);
    return false;
}

// Copies the live SQLite database page by page. The source is opened and its schema version read
// first, so that a folder without a usable store fails before a .part file is made.
TBackupOutcome BackupSqlite(const QString &dataDir, const QString &file, QString *error)
{
    const QString path = DatabasePath(dataDir);
    if (!QFileInfo::exists(path))
        return Fail(error, TBackupOutcome::BadInput, dataDir + ": no kivo-server store in this folder");
    QString problem;
    TSqlite source = OpenSqlite(path, SQLITE_OPEN_READWRITE, &problem);
    if (!source || !SqliteInteger(source.get(), "SELECT MAX(version) FROM schema_version", &problem))
        return Fail(error, TBackupOutcome::Failed, "cannot read the store: " + problem);

    const QString temp = file + QStringLiteral(".part");
    TSqlite target = CreatePrivate(temp, {}, &problem) ? OpenSqlite(temp, SQLITE_OPEN_READWRITE, &problem) : nullptr;
    if (!target)
        return Fail(error, TBackupOutcome::Failed, file + ": cannot write the backup: " + problem);
    // One step copies every page under one read transaction of the source: a
    // consistent snapshot, while serve goes on writing to the WAL.
    sqlite3_backup *backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    // Stays an error when sqlite3_backup_init returns null, so the check for SQLITE_DONE below
    // covers that case too.
    int rc = SQLITE_ERROR;
    if (backup) {
        // A busy or locked source or target is tried again after 50 ms, up to 600 times, which
        // adds up to 30 seconds of sleep besides the busy timeout of the handles. Other results
        // end the loop at once.
        for (int attempt = 0; attempt < 600; ++attempt) {
            rc = sqlite3_backup_step(backup, -1);
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                break;
            sqlite3_sleep(50);
        }
        sqlite3_backup_finish(backup);
    }
    // a single file, readable without its WAL
    const bool whole = rc == SQLITE_DONE
                       && sqlite3_exec(target.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!whole)
        problem = SqliteError(target.get());
    // The message had to be read before this, as it belongs to the handle. Closing comes before
    // Publish or remove, so that SQLite is finished with the file when it is flushed and renamed,
    // or deleted.
    target.reset();
    if (!whole) {
        QFile::remove(temp);
        return Fail(error, TBackupOutcome::Failed, "the copy failed: " + problem);
    }
    return Publish(temp, file, error) ? TBackupOutcome::Done : TBackupOutcome::Failed;
}

// The connection parameters of url as the libpq environment variables, so that
// pg_dump gets them (the password among them) without a command line that ps shows.
bool ConnectionEnvironment(const QString &url, QProcessEnvironment &environment, QString *error)
{
    char *problem = nullptr;
    // The result lists the parameters libpq knows; those the URL does not set have a null val and
    // are skipped below. They keep whatever the process environment already says.
    PQconninfoOption *options = PQconninfoParse(url.toUtf8().constData(), &problem);
    if (!options) {
        *error = QStringLiteral("the database URL cannot be read: ") + QString::fromUtf8(problem ? problem : "");
        PQfreemem(problem);
        return false;
    }
    bool ok = true;
    for (PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        // A setting without an environment variable would be lost silently and pg_dump might
        // connect differently from the server, so the backup is refused. break, not return, so
        // that options is still freed.
        if (!option->envvar) {
            *error = QStringLiteral("the database URL setting %1 cannot be passed to pg_dump")
                         .arg(QString::fromUtf8(option->keyword));
            ok = false;
            break;
        }
        environment.insert(QString::fromUtf8(option->envvar), QString::fromUtf8(option->val));
    }
    PQconninfoFree(options);
    return ok;
}

// Looks into the database over its own connection first, for the schema and its version, then lets
// pg_dump write the rows behind a header line that carries the version. TDumpReader::Load reads
// that line back.
TBackupOutcome BackupPostgres(const QString &url, const QString &file, QString *error)
{
    QString problem;
    std::unique_ptr<TDatabase> db = TDatabase::Open(QString(), url, &problem);
    TPooledConnection c = db ? db->Acquire(&problem) : TPooledConnection();
    if (!c)
        return Fail(error, TBackupOutcome::Failed, "cannot open the store: " + problem);
    TDbResult found;
    if (!c->Exec(QStringLiteral("SELECT current_schema(), to_regclass('schema_version') IS NOT NULL"), {}, &found,
                 &problem))
        return Fail(error, TBackupOutcome::Failed, problem);
    // Booleans come back as the text "t" or "f". to_regclass gives NULL for a missing table where
    // a plain SELECT would raise an error, so a foreign database is told apart from a failed
    // query.
    if (found.Text(0, 1) != QLatin1String("t"))
        return Fail(error, TBackupOutcome::BadInput, QStringLiteral("the database holds no kivo-server store"));
    const QString schema = found.Text(0, 0);
    TDbResult version;
    if (!c->Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"), {}, &version, &problem))
        return Fail(error, TBackupOutcome::Failed, problem);
    // The connection is given up before the database object it was acquired from goes away.
    c = TPooledConnection();
    db.reset();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!ConnectionEnvironment(url, environment, &problem))
        return Fail(error, TBackupOutcome::BadInput, problem);
    const QString temp = file + QStringLiteral(".part");
    // The header must be in the file before pg_dump starts, because its output is appended behind
    // it.
    if (!CreatePrivate(temp, QByteArray(DumpHeader) + QByteArray::number(version.Int(0, 0)) + '\n', &problem)) {
        QFile::remove(temp);
        return Fail(error, TBackupOutcome::Failed, file + ": cannot write the backup: " + problem);
    }
    // The data of the store's schema only: a restore makes the schema itself, in the
    // target's own schema, from the migrations. pg_dump reads in one snapshot.
    QProcess dump;
    dump.setProcessEnvironment(environment);
    dump.setStandardOutputFile(temp, QIODevice::Append);
    // --no-password makes pg_dump fail instead of waiting for someone to type one. --schema takes
    // a pattern, so the name is quoted to keep capitals and wildcard characters literal.
    dump.start(QStringLiteral("pg_dump"), {QStringLiteral("--format=plain"), QStringLiteral("--data-only"),
                                           QStringLiteral("--no-owner"), QStringLiteral("--no-privileges"),
                                           QStringLiteral("--no-password"), QStringLiteral("--encoding=UTF8"),
                                           QStringLiteral("--schema=") + Quoted(schema)});
    if (!dump.waitForStarted()) {
        QFile::remove(temp);
        return Fail(error, TBackupOutcome::Failed,
                    QStringLiteral("cannot run pg_dump (the PostgreSQL client programs): ") + dump.errorString());
    }
    // -1 switches off the default limit of 30 seconds, which a large store would exceed.
    dump.waitForFinished(-1);
    // A crash and an exit code other than 0 both count as failure; the partial file is deleted and
    // only the first line of pg_dump's messages is passed on.
    if (dump.exitStatus() != QProcess::NormalExit || dump.exitCode() != 0) {
        QFile::remove(temp);
        const QString message = QString::fromUtf8(dump.readAllStandardError()).trimmed().section('\n', 0, 0);
        return Fail(error, TBackupOutcome::Failed, "pg_dump failed: " + message);
    }
    return Publish(temp, file, error) ? TBackupOutcome::Done : TBackupOutcome::Failed;
}

// ---------------------------------------------------------------- reading a backup

using TRowsSink = std::function<bool(const QString &table, const QStringList &columns, const TDbParams &values,
                                     QString *error)>;

// The rows of a backup, table by table in an order that keeps every reference valid.
class TBackupReader {
public:
    // OpenBackup hands out readers as pointers to this base, so they are destroyed through it.
    virtual ~TBackupReader() = default;
    // Version and Tables are filled by the Load of the derived class, which OpenBackup runs before
    // it hands the reader on. Version stays 0 until then.
    int Version = 0;
    QStringList Tables;
    // Hands the rows on in batches; may run again (a transaction that is retried).
    virtual bool Read(const TRowsSink &sink, QString *error) = 0;
};

// Reads a SQLite backup through a handle it owns. Load works out the table order once; Read then
// runs its queries anew on each call, which is what a retried transaction needs.
class TSqliteBackupReader : public TBackupReader {
public:
    explicit TSqliteBackupReader(TSqlite db) : FDb(std::move(db)) {}

    bool Load(QString *error)
    {
        // Each table with the tables it refers to: a rebuilt table is newer than the
        // tables that refer to it, so the order of creation alone would not do.
        sqlite3_stmt *statement = nullptr;
        // The LEFT JOIN keeps a table without foreign keys as one row with a NULL parent; an inner
        // join would drop it from the restore. Ordering by rowid keeps the rows of one table
        // together, which the grouping below relies on.
        if (sqlite3_prepare_v2(FDb.get(),
                               "SELECT m.name, f.\"table\" FROM sqlite_master m "
                               "LEFT JOIN pragma_foreign_key_list(m.name) f "
                               "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid",
                               -1, &statement, nullptr)
            != SQLITE_OK) {
            *error = SqliteError(FDb.get());
            return false;
        }
        std::vector<std::pair<QString, QStringList>> references;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const QString table = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
            // A table with two foreign keys comes as two rows in a row: the first opens its entry,
            // the second only adds a parent to it.
            if (references.empty() || references.back().first != table)
                references.push_back({table, {}});
            if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
                references.back().second
                    << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
        }
        sqlite3_finalize(statement);
        // Parents first, otherwise in the order of creation.
        while (!references.empty()) {
            // Takes the first table whose parents are already placed. If child was created before
            // parent and refers to it, the first pass skips child and takes parent, and the next
            // pass takes child. A reference to the table itself, or to a table the backup does not
            // hold, does not block, as waiting for it would never end.
            const auto ready = std::find_if(references.begin(), references.end(), [&](const auto &entry) {
                return std::all_of(entry.second.begin(), entry.second.end(), [&](const QString &parent) {
                    return parent == entry.first || Tables.contains(parent)
                           || std::none_of(references.begin(), references.end(),
                                           [&](const auto &other) { return other.first == parent; });
                });
            });
            // Each pass removes one entry or ends here, so the loop cannot run on.
            if (ready == references.end()) {
                *error = QStringLiteral("the backup's tables refer to each other in a circle");
                return false;
            }
            Tables << ready->first;
            references.erase(ready);
        }
        // The two tables a kivo-server store is recognised by. OpenBackup turns a false from here
        // into its "not a kivo-server backup" message.
        if (!Tables.contains(QLatin1String("schema_version")) || !Tables.contains(QLatin1String("audits")))
            return false;
        const std::optional<qint64> version = SqliteInteger(FDb.get(), "SELECT MAX(version) FROM schema_version", error);
        Version = version ? int(*version) : 0;
        return version.has_value();
    }

    bool Read(const TRowsSink &sink, QString *error) override
    {
        for (const QString &table : Tables) {
            // The version travels in Version; its rows must not reach the sink, since the target's
            // schema_version belongs to MigrateTo.
            if (table == QLatin1String("schema_version"))
                continue;
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(FDb.get(), ("SELECT * FROM " + Quoted(table)).toUtf8().constData(), -1,
                                   &statement, nullptr)
                != SQLITE_OK) {
                *error = SqliteError(FDb.get());
                return false;
            }
            const int width = sqlite3_column_count(statement);
            QStringList columns;
            for (int i = 0; i < width; ++i)
                columns << QString::fromUtf8(sqlite3_column_name(statement, i));
            // One flat list, row after row: with 5 columns, value 7 (counted from 0) is column 2
            // of row 1. The sink splits it again by the number of columns.
            TDbParams values;
            bool ok = true;
            int rc;
            // ok is tested first, so no further row is fetched once the sink has failed. rc is set
            // on the first round in any case, because ok starts out true.
            while (ok && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
                for (int i = 0; i < width; ++i)
                    values.push_back(Cell(statement, i));
                // A table of 5 columns is handed on at 1000 values, which is 200 rows. The batch
                // bounds the memory used and the parameters of one INSERT.
                if (int(values.size()) >= BatchRows * width) {
                    ok = sink(table, columns, values, error);
                    values.clear();
                }
            }
            // The loop also ends on a read error, which must not pass for the end of the table.
            if (ok && rc != SQLITE_DONE) {
                *error = SqliteError(FDb.get());
                ok = false;
            }
            // Finalized before the return below, so that a failed sink leaves no open statement on
            // the handle. What is left in values is the last, shorter batch.
            sqlite3_finalize(statement);
            if (!ok || (!values.empty() && !sink(table, columns, values, error)))
                return false;
        }
        return true;
    }

private:
    static TDbValue Cell(sqlite3_stmt *statement, int column)
    {
        // SQLite stores a type with each value, not just with the column, so the value itself
        // decides. Text is taken with its byte count, so a zero byte inside does not cut it short.
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_NULL:
            return std::monostate();
        case SQLITE_INTEGER:
            return qint64(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, column);
        default:
            return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                                     sqlite3_column_bytes(statement, column));
        }
    }

    TSqlite FDb;
};

// A plain pg_dump of data: the rows are the lines of its COPY blocks.
class TDumpReader : public TBackupReader {
public:
    // Only the path is kept. Load and Read each open the file themselves, so a repeated Read
    // starts at the top again.
    explicit TDumpReader(QString path) : FPath(std::move(path)) {}

    // The header, the tables of the COPY blocks and the closing line of a whole dump.
    bool Load()
    {
        QFile file(FPath);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray header = file.readLine().trimmed();
        bool number = false;
        // What follows the fixed header text must be a number and nothing else; a header cut short
        // leaves an empty string, which toInt reports through number.
        Version = header.mid(qstrlen(DumpHeader)).toInt(&number);
        if (!header.startsWith(DumpHeader) || !number)
            return false;
        // whole: the closing comment, then at most comments and the end of a restricted session
        bool complete = false;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            QString table;
            if (CopyStart(line, &table, nullptr))
                Tables << table;
            if (line == DumpComplete)
                complete = true;
            else if (!line.isEmpty() && !line.startsWith("--") && !line.startsWith("\\unrestrict "))
                complete = false;
        }
        return complete && Tables.contains(QLatin1String("schema_version"))
               && Tables.contains(QLatin1String("audits"));
    }

    bool Read(const TRowsSink &sink, QString *error) override
    {
        QFile file(FPath);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = FPath + ": cannot read the backup: " + file.errorString();
            return false;
        }
        QString table;
        QStringList columns;
        TDbParams values;
        bool inCopy = false;
        while (!file.atEnd()) {
            // Only the line break is cut, not other blanks, since they are data: a row "a", tab,
            // nothing has two fields, the second empty, and trimming would lose it.
            QByteArray line = file.readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            // Outside a COPY block everything but the next COPY line is passed over, comments, SET
            // and setval among them. ResetIdentities works out the sequences from the rows
            // instead.
            if (!inCopy) {
                inCopy = CopyStart(line, &table, &columns);
                continue;
            }
            // Ends the block. A value that reads \. itself cannot be mistaken for it, because COPY
            // doubles the backslash of data.
            if (line == "\\.") {
                inCopy = false;
                if (!values.empty() && table != QLatin1String("schema_version") && !sink(table, columns, values, error))
                    return false;
                values.clear();
                continue;
            }
            // Tabs and line breaks inside a value are written as escapes, so a raw tab separates
            // two fields and a line is a whole row. The fields must be split before Unescape,
            // which brings the real tabs back.
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() != columns.size()) {
                *error = QStringLiteral("a row of %1 in the backup has %2 fields, not %3")
                             .arg(table)
                             .arg(fields.size())
                             .arg(columns.size());
                return false;
            }
            // \N is compared before unescaping, as it means NULL only in its raw form. The text \N
            // arrives as \\N and goes through Unescape, which returns \N.
            for (const QByteArray &field : fields)
                values.push_back(field == "\\N" ? TDbValue() : TDbValue(QString::fromUtf8(Unescape(field))));
            if (int(values.size()) >= BatchRows * int(columns.size())) {
                if (table != QLatin1String("schema_version") && !sink(table, columns, values, error))
                    return false;
                values.clear();
            }
        }
        return true;
    }

private:
    // "COPY schema.table (a, "b") FROM stdin;": the table and its columns, unquoted.
    static bool CopyStart(const QByteArray &line, QString *table, QStringList *columns)
    {
        // For COPY public.audits (id, "time") FROM stdin; the table is audits and the columns are
        // id and time. The schema is dropped, as the rows go into the target's own schema.
        static const QRegularExpression copy(QStringLiteral("^COPY (\\S+) \\((.*)\\) FROM stdin;\\s*$"));
        const QRegularExpressionMatch match = copy.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            return false;
        // pg_dump quotes a name only where it must, so both forms occur. A doubled quote inside a
        // quoted name becomes a single one, the reverse of Quoted.
        const auto unquote = [](QString name) {
            name = name.trimmed();
            if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
                name = name.mid(1, name.size() - 2).replace(QLatin1String("\"\""), QLatin1String("\""));
            return name;
        };
        *table = unquote(match.captured(1).section('.', -1));
        // Load passes null here, as it needs the table's name only.
        if (columns) {
            columns->clear();
            for (const QString &column : match.captured(2).split(','))
                *columns << unquote(column);
        }
        return true;
    }

    // The escapes of COPY's text format.
    static QByteArray Unescape(const QByteArray &field)
    {
        QByteArray out;
        out.reserve(field.size());
        for (qsizetype i = 0; i < field.size(); ++i) {
            const char c = field[i];
            // A backslash at the very end has nothing to escape and is kept as it is.
            if (c != '\\' || i + 1 == field.size()) {
                out += c;
                continue;
            }
            const char next = field[++i];
            switch (next) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            // Takes one or two hex digits: \x41 is 4 * 16 + 1 = 65, the letter A. With no digit
            // behind it, \x is a plain x.
            case 'x': {
                int value = 0, digits = 0;
                while (digits < 2 && i + 1 < field.size() && std::isxdigit(uchar(field[i + 1])))
                    value = value * 16 + QByteArray(1, field[++i]).toInt(nullptr, 16), ++digits;
                out += digits ? char(value) : 'x';
                break;
            }
            default:
                // One to three octal digits: \101 goes 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65,
                // again A. Other characters stand for themselves, which is also how a doubled
                // backslash becomes one.
                if (next >= '0' && next <= '7') {
                    int value = next - '0';
                    for (int digits = 1; digits < 3 && i + 1 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7'; ++digits)
                        value = value * 8 + (field[++i] - '0');
                    out += char(value);
                } else {
                    out += next;
                }
            }
        }
        return out;
    }

    QString FPath;
};

// Picks the reader by the file's first bytes, not by its name, and returns it loaded and with a
// version this program can handle. On failure it returns null with *error set.
std::unique_ptr<TBackupReader> OpenBackup(const QString &file, QString *error)
{
    const QString notBackup = file + QStringLiteral(": not a kivo-server backup");
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly)) {
        *error = file + QStringLiteral(": cannot read the file: ") + probe.errorString();
        return nullptr;
    }
    const QByteArray start = probe.read(100);
    probe.close();
    std::unique_ptr<TBackupReader> reader;
    if (start.startsWith(SqliteMagic)) {
        QString problem;
        // Opened read-only, so a restore cannot change the backup.
        TSqlite db = OpenSqlite(file, SQLITE_OPEN_READONLY, &problem);
        auto sqlite = db ? std::make_unique<TSqliteBackupReader>(std::move(db)) : nullptr;
        if (sqlite && sqlite->Load(&problem))
            reader = std::move(sqlite);
    } else if (start.startsWith(DumpHeader)) {
        auto dump = std::make_unique<TDumpReader>(file);
        if (dump->Load())
            reader = std::move(dump);
    }
    if (!reader) {
        *error = notBackup;
        return nullptr;
    }
    // A newer version is refused because the migrations of this program cannot build that schema.
    // An older one is fine: RestoreStore migrates it after the rows are in.
    if (reader->Version < 1 || reader->Version > LatestSchemaVersion()) {
        *error = QStringLiteral("%1: a backup of schema version %2; this program opens versions 1 to %3")
                     .arg(file)
                     .arg(reader->Version)
                     .arg(LatestSchemaVersion());
        return nullptr;
    }
    return reader;
}

// ---------------------------------------------------------------- writing into the target

QStringList TargetTables(TDbConnection &c, TDbEngine engine, QString *error)
{
    // A failed query and a database without tables both return an empty list; only *error tells
    // them apart, so the caller must pass an empty string and test it.
    TDbResult r;
    const QString sql = engine == TDbEngine::PostgreSQL
                            ? QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                             "current_schema() AND table_type = 'BASE TABLE'")
                            : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                             "'sqlite_%' ORDER BY rowid");
    QStringList tables;
    if (c.Exec(sql, {}, &r, error))
        for (int i = 0; i < r.Rows(); ++i)
            tables << r.Text(i, 0);
    return tables;
}

bool InsertBatch(TDbConnection &c, TDbEngine engine, const QString &table, const QStringList &columns,
                 const TDbParams &values, QString *error)
{
    QStringList quoted;
    for (const QString &column : columns)
        quoted << Quoted(column);
    // the backup's ids, so that rows keep pointing at each other
    QString sql = "INSERT INTO " + Quoted(table) + " (" + quoted.join(QLatin1String(", ")) + ")"
                  + (engine == TDbEngine::PostgreSQL ? QLatin1String(" OVERRIDING SYSTEM VALUE") : QLatin1String())
                  + " VALUES ";
    // The placeholders are numbered through all rows: 2 columns and 4 values give ($1, $2), ($3,
    // $4). values must hold whole rows, as the integer division would drop a partial one.
    // PostgreSQL takes at most 65535 parameters in a statement, so 200 rows fit for tables of up
    // to 327 columns.
    const int width = int(columns.size());
    for (int row = 0, n = 1; row < int(values.size()) / width; ++row) {
        sql += row ? QStringLiteral(", (") : QStringLiteral("(");
        for (int column = 0; column < width; ++column, ++n)
            sql += (column ? QStringLiteral(", $") : QStringLiteral("$")) + QString::number(n);
        sql += ')';
    }
    return c.Exec(sql, values, nullptr, error);
}

// The columns of a table of the target that hold floating-point numbers.
std::optional<QSet<QString>> FloatColumns(TDbConnection &c, TDbEngine engine, const QString &table, QString *error)
{
    TDbResult r;
    // SQLite keeps the declared type as free text, and a name containing DOUB, REAL or FLOA is
    // what gives a column its floating-point affinity, hence the LIKE patterns.
    const bool ok = engine == TDbEngine::PostgreSQL
                        ? c.Exec(QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_schema "
                                                "= current_schema() AND table_name = $1 AND data_type IN ('double "
                                                "precision', 'real')"),
                                 {table}, &r, error)
                        : c.Exec(QStringLiteral("SELECT name FROM pragma_table_info($1) WHERE upper(type) LIKE "
                                                "'%DOUB%' OR upper(type) LIKE '%REAL%' OR upper(type) LIKE '%FLOA%'"),
                                 {table}, &r, error);
    // nullopt is a failed query; a table without such columns gives an empty set instead.
    if (!ok)
        return std::nullopt;
    QSet<QString> columns;
    for (int i = 0; i < r.Rows(); ++i)
        columns.insert(r.Text(i, 0));
    return columns;
}

// A dump holds every value as text. Floating-point values are read here, exactly (the
// shortest text that reads back as the same double), and bound as numbers: an engine's
// own reading of the text can land one unit in the last place off, and a device time
// one ulp off is another audit to the identity that compares it.
void ReadFloats(const QStringList &columns, const QSet<QString> &floats, TDbParams &values)
{
    const int width = int(columns.size());
    for (int column = 0; column < width; ++column) {
        if (!floats.contains(columns[column]))
            continue;
        // Walks down one column of the flat list: with 3 columns, column 1 is at 1, 4, 7 and so
        // on.
        for (size_t i = size_t(column); i < values.size(); i += size_t(width)) {
            // NULL holds no text, and values from a SQLite backup are numbers already; both stay
            // as they are.
            const QString *text = std::get_if<QString>(&values[i]);
            if (!text)
                continue;
            const QByteArray bytes = text->toLatin1();
            double value = 0;
            // from_chars ignores the locale. Text it cannot read to the last character is left as
            // text, for the engine to accept or refuse.
            const auto [end, problem] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), value);
            if (problem == std::errc() && end == bytes.constData() + bytes.size())
                values[i] = value;
        }
    }
}

// PostgreSQL numbers new rows from its sequences: past the restored ids.
bool ResetIdentities(TDbConnection &c, QString *error)
{
    TDbResult r;
    if (!c.Exec(QStringLiteral("SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
                               "current_schema() AND is_identity = 'YES'"),
                {}, &r, error))
        return false;
    // With false as its third argument, setval makes the next id the given number itself: a
    // highest id of 41 sets 42, and 42 is handed out next. An empty table gives 0 + 1 = 1.
    for (int i = 0; i < r.Rows(); ++i) {
        // pg_get_serial_sequence parses its first argument as an identifier but takes the second
        // literally. So the table is bound in quoted form and the column as plain text, while the
        // SQL around them needs both quoted.
        const QString table = Quoted(r.Text(i, 0));
        const QString column = Quoted(r.Text(i, 1));
        if (!c.Exec("SELECT setval(pg_get_serial_sequence($1, $2), COALESCE((SELECT MAX(" + column + ") FROM " + table
                        + "), 0) + 1, false)",
                    {table, r.Text(i, 1)}, nullptr, error))
            return false;
    }
    return true;
}

} // namespace

TBackupOutcome BackupStore(const QString &dataDir, const QString &databaseUrl, const QString &file, QString *error)
{
    // Written over the live database (or its -wal or -shm), a backup corrupts the store
    // it copies; anywhere in the data folder it is in the way of the store's own files.
    if (!dataDir.isEmpty() && databaseUrl.isEmpty()) {
        // canonicalFilePath resolves symbolic links, so a link into the data folder is noticed
        // too. It is empty for a path that does not exist, which is why the folder of file is
        // examined and not file, which may yet have to be made.
        const QString data = QFileInfo(dataDir).canonicalFilePath();
        QString folder = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
        if (!data.isEmpty() && !folder.isEmpty()) {
            // Climbs from the target's folder to the root. For data folder /srv/data and file
            // /srv/data/old/b.db it starts at /srv/data/old, and the next step meets /srv/data.
            // Comparing whole folders keeps /srv/data2 apart, which a test of the text's beginning
            // would not.
            for (QString above = folder; !above.isEmpty(); above = QFileInfo(above).path()) {
                if (above == data)
                    return Fail(error, TBackupOutcome::BadInput,
                                file + QStringLiteral(": a backup cannot be written into the data folder it copies; "
                                                      "write it elsewhere"));
                // The root is its own parent, so without this the loop would not end.
                if (above == QFileInfo(above).path())
                    break;
            }
        }
    }
    return databaseUrl.isEmpty() ? BackupSqlite(dataDir, file, error) : BackupPostgres(databaseUrl, file, error);
}

// Checks the backup before it opens or creates a target, so a wrong file leaves no new data folder
// behind. An empty databaseUrl selects SQLite in dataDir, as in BackupStore.
TBackupOutcome RestoreStore(const QString &file, const QString &dataDir, const QString &databaseUrl, QString *error)
{
    if (!QFileInfo::exists(file))
        return Fail(error, TBackupOutcome::BadInput, file + QStringLiteral(": no such file"));
    QString problem;
    std::unique_ptr<TBackupReader> reader = OpenBackup(file, &problem);
    if (!reader)
        return Fail(error, TBackupOutcome::BadInput, problem);

    QString path;
    if (databaseUrl.isEmpty()) {
        if (!MakeDataFolder(dataDir, &problem))
            return Fail(error, TBackupOutcome::Failed, problem);
        path = DatabasePath(dataDir);
    }
    std::unique_ptr<TDatabase> db = TDatabase::Open(path, databaseUrl, &problem);
    if (!db)
        return Fail(error, TBackupOutcome::Failed, "cannot open the store: " + problem);
    const TDbEngine engine = db->Engine();
    // Set inside the transaction and read after it, to tell a target that is in use (BadInput)
    // from a restore that broke (Failed).
    bool holdsData = false;
    const bool restored = db->SchemaTransaction(
        [&](TDbConnection &c, QString *e) {
            // The function may run again after a conflict, so what an earlier run found is
            // cleared. floats below is local to a run for the same reason.
            holdsData = false;
            QString listError;
            const QStringList existing = TargetTables(c, engine, &listError);
            if (!listError.isEmpty()) {
                *e = listError;
                return false;
            }
            // A store made but never used (serve started once) counts as empty; its
            // tables are made again at the backup's version.
            QStringList ours;
            // the backup's tables and every table of this program's schema (a store
            // made by this program has tables a backup of an older one does not)
            for (const QString &table : existing)
                if (SchemaTables().contains(table) || reader->Tables.contains(table))
                    ours << table;
            // Looks at all tables before the first is dropped. schema_version is left out of the
            // check, as a store that was never used may well have rows there. A table that neither
            // the program nor the backup knows is neither checked nor dropped.
            for (const QString &table : ours) {
                TDbResult r;
                if (table != QLatin1String("schema_version")
                    && !c.Exec("SELECT 1 FROM " + Quoted(table) + " LIMIT 1", {}, &r, e))
                    return false;
                if (r.Rows()) {
                    holdsData = true;
                    *e = QStringLiteral("the store already holds data (table %1); restore only into an empty data "
                                        "folder or database")
                             .arg(table);
                    return false;
                }
            }
            // Backwards through the list, which for SQLite is newest first, so that tables tend to
            // go before those they refer to. PostgreSQL's list has no set order, so CASCADE
            // removes the references that are in the way.
            for (qsizetype i = ours.size() - 1; i >= 0; --i)
                if (!c.ExecScript("DROP TABLE " + Quoted(ours[i])
                                      + (engine == TDbEngine::PostgreSQL ? QLatin1String(" CASCADE") : QLatin1String()),
                                  e))
                    return false;
            // The tables must have the columns the backup's rows have. For a backup of version 3
            // and a latest version of 5, the tables are made as of 3, the rows go in, and the last
            // step takes tables and rows to 5.
            if (!MigrateTo(c, engine, reader->Version, e))
                return false;
            QHash<QString, QSet<QString>> floats;
            const auto insert = [&](const QString &table, const QStringList &columns, const TDbParams &values,
                                    QString *insertError) {
                // The float columns are looked up once per table, at its first batch, not for each
                // batch again.
                if (!floats.contains(table)) {
                    const std::optional<QSet<QString>> found = FloatColumns(c, engine, table, insertError);
                    if (!found)
                        return false;
                    floats.insert(table, *found);
                }
                TDbParams read = values;
                ReadFloats(columns, floats.value(table), read);
                return InsertBatch(c, engine, table, columns, read, insertError);
            };
            // The order counts: the sequences are moved past the restored ids before the later
            // migrations run, as one that adds rows would otherwise be given ids already taken. A
            // false from one step skips the rest and fails the transaction.
            return reader->Read(insert, e) && (engine != TDbEngine::PostgreSQL || ResetIdentities(c, e))
                   && MigrateTo(c, engine, LatestSchemaVersion(), e);
        },
        &problem);
    if (!restored)
        return Fail(error, holdsData ? TBackupOutcome::BadInput : TBackupOutcome::Failed,
                    holdsData ? problem : "the restore failed, nothing was changed: " + problem);
    return TBackupOutcome::Done;
}

} // namespace kivo::server
