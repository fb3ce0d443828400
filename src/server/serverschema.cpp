#include "serverschema.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace kivo::server {

namespace {

// One migration per entry, never edited once released: append a new one instead.
// {ID} is the usual dialect difference: the engine's own auto-numbered key. Where
// the engines cannot share a text (SQLite cannot drop a constraint), PostgreSQL has
// its own. Times are ISO 8601 text: UTC with "Z" for the server's clock, without a
// zone for the device's local time; both sort as text in either engine. Flags are 0/1.
struct TMigration {
    const char *Sql;
    const char *PostgreSql = nullptr;
};

const TMigration Migrations[] = {
    {R"SQL(
CREATE TABLE audits (
    id {ID},
    session TEXT NOT NULL,
    created TEXT NOT NULL,
    observer_id INTEGER NOT NULL,
    observer TEXT NOT NULL,
    created_serial DOUBLE PRECISION NOT NULL,
    created_day TEXT NOT NULL,
    created_week TEXT NOT NULL,
    created_month TEXT NOT NULL,
    facility_id INTEGER NOT NULL,
    facility TEXT NOT NULL,
    pca_id INTEGER NOT NULL,
    pca TEXT NOT NULL,
    device_audit_id INTEGER NOT NULL,
    moment_method INTEGER NOT NULL,
    comment TEXT NOT NULL,
    pass INTEGER NOT NULL,
    total INTEGER NOT NULL,
    percentage DOUBLE PRECISION,
    sync_method INTEGER NOT NULL,
    email TEXT NOT NULL,
    file_format INTEGER NOT NULL,
    received TEXT NOT NULL,
    pushed_by TEXT NOT NULL,
    address TEXT NOT NULL,
    UNIQUE (session, created, observer_id)
);
CREATE INDEX audits_created ON audits (created);
CREATE INDEX audits_day ON audits (created_day);
CREATE INDEX audits_facility_day ON audits (facility, created_day);
CREATE INDEX audits_pca_day ON audits (pca_id, created_day);
CREATE INDEX audits_observer_day ON audits (observer_id, created_day);

CREATE TABLE audit_payloads (
    id {ID},
    audit_id BIGINT NOT NULL REFERENCES audits (id),
    received TEXT NOT NULL,
    pushed_by TEXT NOT NULL,
    address TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX audit_payloads_audit ON audit_payloads (audit_id, id);

CREATE TABLE observations (
    audit_id BIGINT NOT NULL REFERENCES audits (id) ON DELETE CASCADE,
    page INTEGER NOT NULL,
    item INTEGER NOT NULL,
    grp INTEGER NOT NULL,
    hcp_id INTEGER NOT NULL,
    hcp TEXT NOT NULL,
    letter TEXT NOT NULL,
    bef_pat INTEGER NOT NULL,
    bef_asp INTEGER NOT NULL,
    aft_bfl INTEGER NOT NULL,
    aft_pat INTEGER NOT NULL,
    aft_tps INTEGER NOT NULL,
    rub INTEGER NOT NULL,
    wash INTEGER NOT NULL,
    missed INTEGER NOT NULL,
    gloves INTEGER NOT NULL,
    nails INTEGER NOT NULL,
    bracelets INTEGER NOT NULL,
    rings INTEGER NOT NULL,
    state INTEGER NOT NULL,
    state1 INTEGER NOT NULL,
    state2 INTEGER NOT NULL,
    state3 INTEGER NOT NULL,
    state4 INTEGER NOT NULL,
    state5 INTEGER NOT NULL,
    hh_seconds DOUBLE PRECISION,
    note TEXT NOT NULL,
    PRIMARY KEY (audit_id, page, item)
);

-- Per audit and HCP type, the observations' pass and total counts, overall and per
-- moment: the HCP type and moment breakdowns read these instead of every observation
-- (about ten rows an audit instead of up to 160). Written in the push's transaction.
CREATE TABLE audit_hcp_figures (
    audit_id BIGINT NOT NULL REFERENCES audits (id) ON DELETE CASCADE,
    hcp_id INTEGER NOT NULL,
    hcp TEXT NOT NULL,
    pass INTEGER NOT NULL,
    total INTEGER NOT NULL,
    pass1 INTEGER NOT NULL,
    total1 INTEGER NOT NULL,
    pass2 INTEGER NOT NULL,
    total2 INTEGER NOT NULL,
    pass3 INTEGER NOT NULL,
    total3 INTEGER NOT NULL,
    pass4 INTEGER NOT NULL,
    total4 INTEGER NOT NULL,
    pass5 INTEGER NOT NULL,
    total5 INTEGER NOT NULL,
    PRIMARY KEY (audit_id, hcp_id)
);
CREATE INDEX audit_hcp_figures_hcp ON audit_hcp_figures (hcp_id, audit_id);

CREATE TABLE scratchpads (
    audit_id BIGINT NOT NULL REFERENCES audits (id) ON DELETE CASCADE,
    grp INTEGER NOT NULL,
    text TEXT NOT NULL,
    PRIMARY KEY (audit_id, grp)
);

CREATE TABLE audit_transactions (
    audit_id BIGINT NOT NULL REFERENCES audits (id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    page INTEGER NOT NULL,
    item INTEGER NOT NULL,
    action INTEGER NOT NULL,
    setting TEXT NOT NULL,
    time DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (audit_id, seq)
);

CREATE TABLE devices (
    mac TEXT PRIMARY KEY,
    computer_name TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    pending_audits INTEGER NOT NULL DEFAULT 0,
    last_auditor_id INTEGER NOT NULL DEFAULT 0,
    last_pca_id INTEGER NOT NULL DEFAULT 0,
    address TEXT NOT NULL DEFAULT '',
    last_report TEXT,
    last_pull TEXT,
    last_push TEXT,
    blocked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX devices_address ON devices (address);

CREATE TABLE state_reports (
    id {ID},
    mac TEXT NOT NULL,
    computer_name TEXT NOT NULL,
    ip TEXT NOT NULL,
    version TEXT NOT NULL,
    pending_audits INTEGER NOT NULL,
    last_auditor_id INTEGER NOT NULL,
    last_pca_id INTEGER NOT NULL,
    address TEXT NOT NULL,
    time TEXT NOT NULL
);
CREATE INDEX state_reports_mac ON state_reports (mac, id);

CREATE TABLE users (
    name TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    disabled INTEGER NOT NULL DEFAULT 0,
    created TEXT NOT NULL
);

CREATE TABLE reference_entries (
    section_rank INTEGER NOT NULL,
    position INTEGER NOT NULL,
    section TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (section_rank, position)
);

CREATE TABLE settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE admin_log (
    id {ID},
    time TEXT NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL
);
)SQL"},
    {R"SQL(
-- Signed-in browsers: only a hash of the session id is kept, so a copy of the
-- database signs nobody in.
CREATE TABLE web_sessions (
    id_hash TEXT PRIMARY KEY,
    user_name TEXT NOT NULL,
    csrf TEXT NOT NULL,
    created TEXT NOT NULL,
    last_seen TEXT NOT NULL
);
CREATE INDEX web_sessions_last_seen ON web_sessions (last_seen);

-- Every id a section of ids ever had, so a removed id is never given again.
CREATE TABLE reference_used_ids (
    section TEXT NOT NULL,
    key TEXT NOT NULL,
    PRIMARY KEY (section, key)
);
INSERT INTO reference_used_ids (section, key)
    SELECT DISTINCT section, key FROM reference_entries
    WHERE position > 0 AND section IN ('PCA', 'Auditors', 'HCP Types', 'Notes');

CREATE INDEX audits_method_day ON audits (moment_method, created_day);
)SQL"},
    // An audit's session name, created time (to the minute) and observer can be the
    // same on two tablets of one auditor. The time of the audit's first logged action
    // (to the millisecond, never changed by later edits) tells them apart; 0 when the
    // log is empty. SQLite rebuilds the table, with foreign keys off (SchemaTransaction).
    {R"SQL(
CREATE TABLE audits_new (
    id {ID},
    session TEXT NOT NULL,
    created TEXT NOT NULL,
    observer_id INTEGER NOT NULL,
    observer TEXT NOT NULL,
    created_serial DOUBLE PRECISION NOT NULL,
    created_day TEXT NOT NULL,
    created_week TEXT NOT NULL,
    created_month TEXT NOT NULL,
    facility_id INTEGER NOT NULL,
    facility TEXT NOT NULL,
    pca_id INTEGER NOT NULL,
    pca TEXT NOT NULL,
    device_audit_id INTEGER NOT NULL,
    moment_method INTEGER NOT NULL,
    comment TEXT NOT NULL,
    pass INTEGER NOT NULL,
    total INTEGER NOT NULL,
    percentage DOUBLE PRECISION,
    sync_method INTEGER NOT NULL,
    email TEXT NOT NULL,
    file_format INTEGER NOT NULL,
    received TEXT NOT NULL,
    pushed_by TEXT NOT NULL,
    address TEXT NOT NULL,
    first_entry DOUBLE PRECISION NOT NULL DEFAULT 0,
    UNIQUE (session, created, observer_id, first_entry)
);
INSERT INTO audits_new
    SELECT a.*, COALESCE((SELECT t.time FROM audit_transactions t WHERE t.audit_id = a.id AND t.seq = 0), 0)
    FROM audits a;
DROP TABLE audits;
ALTER TABLE audits_new RENAME TO audits;
CREATE INDEX audits_created ON audits (created);
CREATE INDEX audits_day ON audits (created_day);
CREATE INDEX audits_facility_day ON audits (facility, created_day);
CREATE INDEX audits_pca_day ON audits (pca_id, created_day);
CREATE INDEX audits_observer_day ON audits (observer_id, created_day);
CREATE INDEX audits_method_day ON audits (moment_method, created_day);
)SQL",
     R"SQL(
ALTER TABLE audits ADD COLUMN first_entry DOUBLE PRECISION NOT NULL DEFAULT 0;
UPDATE audits a SET first_entry = t.time
    FROM audit_transactions t WHERE t.audit_id = a.id AND t.seq = 0;
ALTER TABLE audits DROP CONSTRAINT audits_session_created_observer_id_key;
ALTER TABLE audits ADD CONSTRAINT audits_identity UNIQUE (session, created, observer_id, first_entry);
)SQL"},
    // The compliance report's sums per month and everything it filters or groups by,
    // kept in each push's transaction (a replaced push takes its old figures out
    // first): a breakdown over many months reads these, and the audits only for the
    // days a range cuts off at either end. Rows whose count falls to 0 are removed,
    // so a group exists only while an audit is in it. The names are part of the key,
    // so a label is the same one the audits themselves give.
    {R"SQL(
CREATE TABLE audit_months (
    created_month TEXT NOT NULL,
    created_week TEXT NOT NULL,
    facility TEXT NOT NULL,
    pca_id INTEGER NOT NULL,
    pca TEXT NOT NULL,
    observer_id INTEGER NOT NULL,
    observer TEXT NOT NULL,
    moment_method INTEGER NOT NULL,
    audits BIGINT NOT NULL,
    pass BIGINT NOT NULL,
    total BIGINT NOT NULL,
    PRIMARY KEY (created_month, created_week, facility, pca_id, pca, observer_id, observer, moment_method)
);
INSERT INTO audit_months
    SELECT created_month, created_week, facility, pca_id, pca, observer_id, observer, moment_method,
           COUNT(*), SUM(pass), SUM(total)
    FROM audits
    GROUP BY created_month, created_week, facility, pca_id, pca, observer_id, observer, moment_method;
CREATE INDEX audit_months_pca ON audit_months (pca_id, created_month);
CREATE INDEX audit_months_observer ON audit_months (observer_id, created_month);

CREATE TABLE hcp_months (
    created_month TEXT NOT NULL,
    facility TEXT NOT NULL,
    pca_id INTEGER NOT NULL,
    pca TEXT NOT NULL,
    observer_id INTEGER NOT NULL,
    observer TEXT NOT NULL,
    moment_method INTEGER NOT NULL,
    hcp_id INTEGER NOT NULL,
    hcp TEXT NOT NULL,
    figures BIGINT NOT NULL,
    pass BIGINT NOT NULL,
    total BIGINT NOT NULL,
    pass1 BIGINT NOT NULL,
    total1 BIGINT NOT NULL,
    pass2 BIGINT NOT NULL,
    total2 BIGINT NOT NULL,
    pass3 BIGINT NOT NULL,
    total3 BIGINT NOT NULL,
    pass4 BIGINT NOT NULL,
    total4 BIGINT NOT NULL,
    pass5 BIGINT NOT NULL,
    total5 BIGINT NOT NULL,
    PRIMARY KEY (created_month, facility, pca_id, pca, observer_id, observer, moment_method, hcp_id, hcp)
);
INSERT INTO hcp_months
    SELECT a.created_month, a.facility, a.pca_id, a.pca, a.observer_id, a.observer, a.moment_method, f.hcp_id, f.hcp,
           COUNT(*), SUM(f.pass), SUM(f.total), SUM(f.pass1), SUM(f.total1), SUM(f.pass2), SUM(f.total2),
           SUM(f.pass3), SUM(f.total3), SUM(f.pass4), SUM(f.total4), SUM(f.pass5), SUM(f.total5)
    FROM audit_hcp_figures f JOIN audits a ON a.id = f.audit_id
    GROUP BY a.created_month, a.facility, a.pca_id, a.pca, a.observer_id, a.observer, a.moment_method, f.hcp_id, f.hcp;
CREATE INDEX hcp_months_pca ON hcp_months (pca_id, created_month);
CREATE INDEX hcp_months_observer ON hcp_months (observer_id, created_month);
CREATE INDEX hcp_months_hcp ON hcp_months (hcp_id, created_month);
)SQL"},
    // What the server decides about each audit, beside what the device sent:
    // foreign_observer: pushed by a user who is not the audit's observer (a shared tablet);
    // method_assumed: the moment method is the reference data's, not proven by the rows;
    // ambiguous: another audit has the same identity (no logged action tells them apart),
    //   both kept for an admin to look at, told apart by variant;
    // content_hash: what the rows, notes and header hold, so a re-push of the same audit
    //   replaces it rather than making a variant ('' for audits stored before).
    // A hosted audit's identity includes its e-mail address: two organisations' observer
    // 711 are two observers. An admin change's log line carries the id of the request
    // that made it, so a transaction retried after its commit's answer was lost can
    // tell that it is done already.
    {R"SQL(
CREATE TABLE audits_new (
    id {ID},
    session TEXT NOT NULL,
    created TEXT NOT NULL,
    observer_id INTEGER NOT NULL,
    observer TEXT NOT NULL,
    created_serial DOUBLE PRECISION NOT NULL,
    created_day TEXT NOT NULL,
    created_week TEXT NOT NULL,
    created_month TEXT NOT NULL,
    facility_id INTEGER NOT NULL,
    facility TEXT NOT NULL,
    pca_id INTEGER NOT NULL,
    pca TEXT NOT NULL,
    device_audit_id INTEGER NOT NULL,
    moment_method INTEGER NOT NULL,
    comment TEXT NOT NULL,
    pass INTEGER NOT NULL,
    total INTEGER NOT NULL,
    percentage DOUBLE PRECISION,
    sync_method INTEGER NOT NULL,
    email TEXT NOT NULL,
    file_format INTEGER NOT NULL,
    received TEXT NOT NULL,
    pushed_by TEXT NOT NULL,
    address TEXT NOT NULL,
    first_entry DOUBLE PRECISION NOT NULL DEFAULT 0,
    foreign_observer INTEGER NOT NULL DEFAULT 0,
    method_assumed INTEGER NOT NULL DEFAULT 0,
    ambiguous INTEGER NOT NULL DEFAULT 0,
    variant INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT NOT NULL DEFAULT '',
    UNIQUE (session, created, observer_id, email, first_entry, variant)
);
INSERT INTO audits_new
    SELECT a.*, 0, 0, 0, 0, '' FROM audits a;
DROP TABLE audits;
ALTER TABLE audits_new RENAME TO audits;
CREATE INDEX audits_created ON audits (created);
CREATE INDEX audits_day ON audits (created_day);
CREATE INDEX audits_facility_day ON audits (facility, created_day);
CREATE INDEX audits_pca_day ON audits (pca_id, created_day);
CREATE INDEX audits_observer_day ON audits (observer_id, created_day);
CREATE INDEX audits_method_day ON audits (moment_method, created_day);
ALTER TABLE admin_log ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
CREATE INDEX admin_log_request ON admin_log (request_id);
)SQL",
     R"SQL(
ALTER TABLE admin_log ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
CREATE INDEX admin_log_request ON admin_log (request_id);
ALTER TABLE audits ADD COLUMN foreign_observer INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audits ADD COLUMN method_assumed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audits ADD COLUMN ambiguous INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audits ADD COLUMN variant INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audits ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE audits DROP CONSTRAINT audits_identity;
ALTER TABLE audits ADD CONSTRAINT audits_identity UNIQUE (session, created, observer_id, email, first_entry, variant);
)SQL"},
    // A web session belongs to a user's row and the generation of its credentials, not to
    // a name: a new password (generation + 1) or a removed user ends every session at
    // once, and a name added again is another row. Sessions of before sign in again.
    {R"SQL(
CREATE TABLE users_new (
    id {ID},
    name TEXT NOT NULL UNIQUE,
    role TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    disabled INTEGER NOT NULL DEFAULT 0,
    created TEXT NOT NULL,
    generation BIGINT NOT NULL DEFAULT 0
);
INSERT INTO users_new (name, role, password_hash, disabled, created)
    SELECT name, role, password_hash, disabled, created FROM users ORDER BY created, name;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
DELETE FROM web_sessions;
ALTER TABLE web_sessions ADD COLUMN user_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE web_sessions ADD COLUMN generation BIGINT NOT NULL DEFAULT 0;
)SQL",
     R"SQL(
ALTER TABLE users ADD COLUMN id BIGINT GENERATED ALWAYS AS IDENTITY;
ALTER TABLE users ADD CONSTRAINT users_id UNIQUE (id);
ALTER TABLE users ADD COLUMN generation BIGINT NOT NULL DEFAULT 0;
DELETE FROM web_sessions;
ALTER TABLE web_sessions ADD COLUMN user_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE web_sessions ADD COLUMN generation BIGINT NOT NULL DEFAULT 0;
)SQL"},
    // State reports come without credentials: where a device was first seen from (to cap
    // the new devices one address adds in an hour), and how many of its oldest reports
    // were folded away (to cap the rows kept per device). A push names no device: the
    // user and address of each device's latest pull tell which it came from, and each
    // push keeps the device and that evidence.
    {R"SQL(
ALTER TABLE devices ADD COLUMN first_address TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN first_report TEXT;
ALTER TABLE devices ADD COLUMN reports_folded BIGINT NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN folded_from TEXT;
CREATE INDEX devices_first ON devices (first_address, first_report);
ALTER TABLE devices ADD COLUMN pull_address TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN pull_user TEXT NOT NULL DEFAULT '';
UPDATE devices SET pull_address = address WHERE last_pull IS NOT NULL;
CREATE INDEX devices_pull ON devices (pull_address, last_pull);
ALTER TABLE audit_payloads ADD COLUMN device_mac TEXT NOT NULL DEFAULT '';
ALTER TABLE audit_payloads ADD COLUMN device_evidence TEXT NOT NULL DEFAULT '';
)SQL"},
    // The programme's own audit periods (named day ranges that never overlap; checked by
    // the store, which takes the table's lock first). Days are yyyy-MM-dd text.
    {R"SQL(
CREATE TABLE report_periods (
    id {ID},
    name TEXT NOT NULL UNIQUE,
    first_day TEXT NOT NULL,
    last_day TEXT NOT NULL
);
CREATE INDEX report_periods_first ON report_periods (first_day);
)SQL"},
};

QString Dialect(const TMigration &migration, TDbEngine engine)
{
    QString text = QString::fromUtf8(engine == TDbEngine::PostgreSQL && migration.PostgreSql ? migration.PostgreSql
                                                                                          : migration.Sql);
    text.replace(QLatin1String("{ID}"), engine == TDbEngine::PostgreSQL
                                            ? QLatin1String("BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY")
                                            : QLatin1String("INTEGER PRIMARY KEY"));
    return text;
}

// Any number will do, as long as nothing else of ours takes it.
constexpr qint64 MigrationLock = 0x6b69766f5f736368; // "kivo_sch"

} // namespace

int LatestSchemaVersion() { return int(std::size(Migrations)); }

QStringList SchemaTables()
{
    static const QStringList tables = [] {
        static const QRegularExpression Create(QStringLiteral("CREATE TABLE (?:IF NOT EXISTS )?(\\w+)"));
        QStringList names{QStringLiteral("schema_version")};
        for (const TMigration &m : Migrations)
            for (const char *sql : {m.Sql, m.PostgreSql})
                for (auto match = Create.globalMatch(QString::fromUtf8(sql ? sql : "")); match.hasNext();) {
                    const QString name = match.next().captured(1);
                    if (!names.contains(name))
                        names << name;
                }
        return names;
    }();
    return tables;
}

bool MigrateTo(TDbConnection &c, TDbEngine engine, int version, QString *error)
{
    if (engine == TDbEngine::PostgreSQL
        && !c.Exec(QStringLiteral("SELECT pg_advisory_xact_lock($1)"), {MigrationLock}, nullptr, error))
        return false;
    if (!c.ExecScript(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, "
                                     "applied TEXT NOT NULL)"),
                      error))
        return false;
    TDbResult r;
    if (!c.Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"), {}, &r, error))
        return false;
    const int current = r.Rows() ? int(r.Int(0, 0)) : 0;
    if (current > LatestSchemaVersion()) {
        if (error)
            *error = QStringLiteral("the database has schema version %1; this program knows up to %2")
                         .arg(current)
                         .arg(LatestSchemaVersion());
        return false;
    }
    for (int v = current + 1; v <= std::min(version, LatestSchemaVersion()); ++v)
        if (!c.ExecScript(Dialect(Migrations[v - 1], engine), error)
            || !c.Exec(QStringLiteral("INSERT INTO schema_version (version, applied) VALUES ($1, $2)"),
                       {qint64(v), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}, nullptr, error))
            return false;
    return true;
}

std::optional<int> StoredSchemaVersion(TDatabase &db, QString *error)
{
    int version = 0;
    const bool ok = db.Single(
        [&](TDbConnection &c, QString *e) {
            TDbResult r;
            if (!c.Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"), {}, &r, e))
                return false;
            version = r.Rows() ? int(r.Int(0, 0)) : 0;
            return true;
        },
        error);
    if (!ok)
        return std::nullopt;
    return version;
}

bool MigrateSchema(TDatabase &db, QString *error)
{
    // A current store is only read: the write lock and the foreign key check of a
    // migration would make every admin command wait on, and hold up, the pushes.
    QString ignored;
    if (StoredSchemaVersion(db, &ignored) == LatestSchemaVersion())
        return true;
    const TDbEngine engine = db.Engine();
    return db.SchemaTransaction([&](TDbConnection &c, QString *e) { return MigrateTo(c, engine, LatestSchemaVersion(), e); },
                                error);
}

} // namespace kivo::server
