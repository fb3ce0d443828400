// Users and the web sessions that belong to them.
#include "sqlstore.h"


namespace kivo::server {

namespace {

// A statement on the user named by its $1 that returns the rows it touched, and its line
// in the admin log; fails when there is no such user.
bool UserStatement(TDbConnection &c, const QString &sql, const TDbParams &params, const QString &actor,
                   const QString &action, const QString &detail, QString *error)
{
    TDbResult r;
    if (!c.Exec(sql, params, &r, error))
        return false;
    // An UPDATE or DELETE that matches nothing is no SQL error, so without this test an unknown
    // name would be logged as changed.
    if (r.Rows() == 0) {
        // The first parameter must be the name as a QString; std::get throws on any other type.
        SetError(error, QStringLiteral("no user \"%1\"").arg(std::get<QString>(params[0])));
        return false;
    }
    // The log line is written on the same connection as the change, and if it fails the whole
    // change fails.
    return AddAdminLog(c, actor, action, detail, error);
}

// Whether the user is an enabled admin, read inside the change's transaction.
bool EnabledAdmin(TDbConnection &c, const QString &name, bool *admin, QString *error)
{
    TDbResult r;
    // An unknown name counts 0 and so is not an admin, which is no error here; UserStatement
    // reports the missing user.
    if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM users WHERE name = $1 AND role = 'admin' AND disabled = 0"), {name},
                &r, error))
        return false;
    *admin = r.Int(0, 0) > 0;
    return true;
}

// After a change that may have taken the user's admin rights: fails when no enabled
// admin is left (the transaction then changes nothing).
bool AnAdminIsLeft(TDbConnection &c, bool wasAdmin, TEditOutcome *outcome, QString *error)
{
    // A user who was no enabled admin cannot have lowered the number of them, so the count is
    // skipped.
    if (!wasAdmin)
        return true;
    TDbResult r;
    // The count sees the change just made on this connection. With two enabled admins, disabling
    // one leaves 1 and passes; with a single one it leaves 0 and fails.
    if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM users WHERE role = 'admin' AND disabled = 0"), {}, &r, error))
        return false;
    if (r.Int(0, 0) > 0)
        return true;
    // Conflict tells this refusal from a database error. Other failures leave the outcome at Done,
    // so a caller has to look at the returned bool first.
    if (outcome)
        *outcome = TEditOutcome::Conflict;
    SetError(error, QStringLiteral("the last enabled admin cannot be removed, disabled or given another role; make "
                                   "another user an admin first"));
    return false;
}

} // namespace

// ---- users ----

bool TSqlStore::AddUser(const TUser &user, const QString &actor, QString *error)
{
    if (user.Name.isEmpty()) {
        SetError(error, QStringLiteral("a user needs a name"));
        return false;
    }
    // Worked out before the transaction, so the time does not depend on when the statement runs.
    // An invalid Created means now.
    const QString created = UtcText(user.Created.isValid() ? user.Created : QDateTime::currentDateTimeUtc());
    return Change(
        [&](TDbConnection &c, QString *e) {
            TDbResult r;
            // A name already taken returns no row instead of raising an SQL error, which lets the
            // code below give its own message. The password hash is stored as it is given.
            if (!c.Exec(QStringLiteral("INSERT INTO users (name, role, password_hash, disabled, created) VALUES "
                                       "($1, $2, $3, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING name"),
                        {user.Name, RoleName(user.Role), user.PasswordHash, qint64(user.Disabled), created}, &r, e))
                return false;
            if (r.Rows() == 0) {
                SetError(e, QStringLiteral("user \"%1\" exists already").arg(user.Name));
                return false;
            }
            return AddAdminLog(c, actor, QStringLiteral("user add"),
                               QStringLiteral("%1 (%2)").arg(user.Name, RoleName(user.Role)), e);
        },
        error);
}

// The order of the steps matters. The admin state is read while the user still exists, the
// sessions go while the name still leads to an id, and the admins are counted after the delete.
// The first step to fail stops the rest and fails the change.
bool TSqlStore::RemoveUser(const QString &name, const QString &actor, QString *error, TEditOutcome *outcome)
{
    if (outcome)
        *outcome = TEditOutcome::Done;
    return Change(
        [&](TDbConnection &c, QString *e) {
            bool admin = false;
            return EnabledAdmin(c, name, &admin, e)
                   && c.Exec(QStringLiteral("DELETE FROM web_sessions WHERE user_id IN (SELECT id FROM users WHERE "
                                            "name = $1)"),
                             {name}, nullptr, e)
                   && UserStatement(c, QStringLiteral("DELETE FROM users WHERE name = $1 RETURNING name"), {name}, actor,
                                    QStringLiteral("user remove"), name, e)
                   && AnAdminIsLeft(c, admin, outcome, e);
        },
        error);
}

// Runs one statement for each field that is set, all in one transaction, so a failure in one
// undoes the others. A change with no field set writes no log line.
bool TSqlStore::UpdateUser(const QString &name, const TUserChange &change, const QString &actor, QString *error,
                           TEditOutcome *outcome)
{
    if (outcome)
        *outcome = TEditOutcome::Done;
    // each field its own statement and log line, as the admin log reads them
    std::vector<std::tuple<QString, TDbValue, QString, QString>> steps; // column, value, action, detail
    // The log detail is only the user's name; the hash stays out of the log.
    if (change.PasswordHash)
        steps.emplace_back(QStringLiteral("password_hash"), *change.PasswordHash, QStringLiteral("user password"), name);
    if (change.Role)
        steps.emplace_back(QStringLiteral("role"), RoleName(*change.Role), QStringLiteral("user role"),
                           QStringLiteral("%1: %2").arg(name, RoleName(*change.Role)));
    if (change.Disabled)
        steps.emplace_back(QStringLiteral("disabled"), qint64(*change.Disabled),
                           *change.Disabled ? QStringLiteral("user disable") : QStringLiteral("user enable"), name);
    return Change(
        [&](TDbConnection &c, QString *e) {
            bool admin = false;
            // Must come before the updates, which may take away the very rights it asks about.
            if (!EnabledAdmin(c, name, &admin, e))
                return false;
            for (const auto &[column, value, action, detail] : steps) {
                // a new password is a new generation of the credentials: every session of
                // the old one ends with it
                const QString also = column == QLatin1String("password_hash")
                                         ? QStringLiteral(", generation = generation + 1")
                                         : QString();
                // For a password this becomes "UPDATE users SET password_hash = $2, generation =
                // generation + 1 WHERE name = $1 RETURNING name". The column is one of the three
                // literals above, since a column name cannot be a parameter; the value is passed
                // as $2.
                if (!UserStatement(c,
                                   QStringLiteral("UPDATE users SET %1 = $2%2 WHERE name = $1 RETURNING name")
                                       .arg(column, also),
                                   {name, value}, actor, action, detail, e))
                    return false;
            }
            // Checked once after all the steps, so a role and a disabled flag changed together are
            // judged by their joint result.
            return AnAdminIsLeft(c, admin, outcome, e);
        },
        error);
}

std::optional<TUser> TSqlStore::FindUser(const QString &name, QString *error)
{
    // Clears any older message, so that nullopt with an empty error means no such user and nullopt
    // with a text means a failed query.
    SetError(error, QString());
    std::optional<std::vector<TUser>> users = Users(QStringLiteral(" WHERE name = $1"), {name}, error);
    if (!users || users->empty())
        return std::nullopt;
    return users->front();
}

std::optional<std::vector<TUser>> TSqlStore::ListUsers(QString *error)
{
    return Users(QString(), {}, error);
}

// ---- web sessions ----

bool TSqlStore::AddSession(const TWebSession &session, QString *error)
{
    // The session's User must carry the Id and Generation of its users row: FindSession joins on
    // both and would not find the session otherwise. The id hash is stored as hex text, and the
    // other session methods convert it the same way to match it.
    return Change(
        [&](TDbConnection &c, QString *e) {
            // a retry after a lost commit answer finds its own row
            return c.Exec(QStringLiteral("INSERT INTO web_sessions (id_hash, user_name, csrf, created, last_seen, "
                                         "user_id, generation) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT "
                                         "(id_hash) DO NOTHING"),
                          {QString::fromLatin1(session.IdHash.toHex()), session.User.Name, session.Csrf,
                           UtcText(session.Created), UtcText(session.LastSeen), session.User.Id,
                           session.User.Generation},
                          nullptr, e);
        },
        error);
}

// The user comes from the users table as it is now, not as it was at sign-in, so a new role shows
// at once. A session from before a password change fails the join on generation and counts as not
// found. A disabled user's session is still returned, with User.Disabled set for the caller to act
// on. As in FindUser, an empty error means there was no match.
std::optional<TWebSession> TSqlStore::FindSession(const QByteArray &idHash, QString *error)
{
    SetError(error, QString());
    TDbResult r;
    if (!Query(QStringLiteral("SELECT s.csrf, s.created, s.last_seen, u.name, u.role, u.password_hash, u.disabled, "
                              "u.created, u.id, u.generation FROM web_sessions s JOIN users u ON u.id = s.user_id AND "
                              "u.generation = s.generation WHERE s.id_hash = $1"),
               {QString::fromLatin1(idHash.toHex())}, &r, error)
        || r.Rows() == 0)
        return std::nullopt;
    TWebSession session;
    session.IdHash = idHash;
    session.Csrf = r.Text(0, 0);
    session.Created = FromUtcText(r.Text(0, 1));
    session.LastSeen = FromUtcText(r.Text(0, 2));
    session.User.Name = r.Text(0, 3);
    // A role text that RoleFromName does not know becomes Auditor.
    session.User.Role = RoleFromName(r.Text(0, 4)).value_or(TRole::Auditor);
    session.User.PasswordHash = r.Text(0, 5);
    session.User.Disabled = r.Int(0, 6) != 0;
    session.User.Created = FromUtcText(r.Text(0, 7));
    session.User.Id = r.Int(0, 8);
    session.User.Generation = r.Int(0, 9);
    return session;
}

// Moves only last_seen; created stays, so use does not extend a session's total age. A hash
// without a row changes nothing and is still a success.
bool TSqlStore::TouchSession(const QByteArray &idHash, const QDateTime &time, QString *error)
{
    return Change(
        [&](TDbConnection &c, QString *e) {
            return c.Exec(QStringLiteral("UPDATE web_sessions SET last_seen = $1 WHERE id_hash = $2"),
                          {UtcText(time), QString::fromLatin1(idHash.toHex())}, nullptr, e);
        },
        error);
}

// Removing a session that is already gone succeeds as well.
bool TSqlStore::RemoveSession(const QByteArray &idHash, QString *error)
{
    return Change(
        [&](TDbConnection &c, QString *e) {
            return c.Exec(QStringLiteral("DELETE FROM web_sessions WHERE id_hash = $1"),
                          {QString::fromLatin1(idHash.toHex())}, nullptr, e);
        },
        error);
}

// Either limit is enough to end a session: too long unused, or too old however recently used. Both
// comparisons are strict, so a session last seen exactly at idleBefore stays unless its age ends
// it.
bool TSqlStore::RemoveExpiredSessions(const QDateTime &idleBefore, const QDateTime &createdBefore, QString *error)
{
    return Change(
        [&](TDbConnection &c, QString *e) {
            return c.Exec(QStringLiteral("DELETE FROM web_sessions WHERE last_seen < $1 OR created < $2"),
                          {UtcText(idleBefore), UtcText(createdBefore)}, nullptr, e);
        },
        error);
}

// The where text goes into the SQL as it is, so it must start with a space and refer to its values
// as $1 and on, in the order of params. An empty text lists all users.
std::optional<std::vector<TUser>> TSqlStore::Users(const QString &where, const TDbParams &params, QString *error)
{
    TDbResult r;
    // The loop below reads these columns by position, so a change to their order must be made in
    // both places.
    if (!Query(QStringLiteral("SELECT name, role, password_hash, disabled, created, id, generation FROM users") + where
                   + QStringLiteral(" ORDER BY name"),
               params, &r, error))
        return std::nullopt;
    std::vector<TUser> users;
    for (int i = 0; i < r.Rows(); ++i) {
        TUser u;
        u.Name = r.Text(i, 0);
        u.Role = RoleFromName(r.Text(i, 1)).value_or(TRole::Auditor);
        u.PasswordHash = r.Text(i, 2);
        u.Disabled = r.Int(i, 3) != 0;
        u.Created = FromUtcText(r.Text(i, 4));
        u.Id = r.Int(i, 5);
        u.Generation = r.Int(i, 6);
        users.push_back(u);
    }
    return users;
}

} // namespace kivo::server
