// backup -o FILE | restore FILE: a copy of the whole store taken while serve runs, and
// that copy back into an empty store.
#include "servercommand.h"

#include "server/serverbackup.h"

namespace kivo::servercli {

namespace {

// Copies a whole store to a file and loads such a file into an empty store. Both commands ask the
// context for the store's location, hand it with the file to the server library, and pass the
// outcome through Check, which ends the command for bad input or a failure. They print their
// success line straight after Check, so they rely on BadInput and Failed not returning.
void Check(server::TBackupOutcome outcome, const QString &error)
{
    if (outcome == server::TBackupOutcome::BadInput)
        BadInput(error);
    if (outcome == server::TBackupOutcome::Failed)
        Failed(error);
}

int Backup(TContext &context)
{
    QString dir;
    QString url;
    // Fills dir and url, and both go on to BackupStore as they are, so the choice of engine is not
    // made here.
    context.StoreLocation(dir, url);
    const QString file = context.Value(QStringLiteral("-o"));
    QString error;
    // Check takes error by reference, so it sees the text BackupStore wrote, whichever argument is
    // evaluated first. A copy could be made too early and be empty.
    Check(server::BackupStore(dir, url, file, &error), error);
    Print("backed up the store to " + file);
    return ExitOk;
}

int Restore(TContext &context)
{
    QString dir;
    QString url;
    context.StoreLocation(dir, url);
    // Relies on the table entry below, which declares FILE as the command's one operand.
    const QString file = context.Operands[0];
    QString error;
    Check(server::RestoreStore(file, dir, url, &error), error);
    Print("restored " + file);
    return ExitOk;
}

} // namespace

void AddBackupCommands(std::vector<TCommand> &table)
{
    // The true at the end of the -o entry marks the option as required; Backup reads its value
    // without asking whether it was given.
    table.push_back({"backup", {}, "copy the whole store to a file, while serve runs",
                     "Writes a consistent copy of the whole store (audits and their payloads, users, reference "
                     "data, devices, settings, admin log) to FILE, replaced only once the copy is whole. serve "
                     "may go on answering devices meanwhile. SQLite: FILE is a SQLite database, copied through "
                     "SQLite's online backup. PostgreSQL: FILE is the text pg_dump writes of the data of the "
                     "store's schema, after a header line; pg_dump (the PostgreSQL client programs) must be "
                     "installed, and gets the connection, password included, through its environment, never on "
                     "its command line.",
                     {{"-o", "FILE", "The backup file (required).", true}}, Backup});
    table.push_back({"restore", {"FILE"}, "load a backup into an empty store",
                     "Loads FILE, made by kivo-server backup from either engine, into the store of --data or "
                     "--database, which must hold no data (a new data folder or an empty database; a store serve "
                     "made but never got data into counts as empty). Stop serve first. The store gets the "
                     "schema of the backup's version, its rows, then the migrations since, all in one "
                     "transaction: on any failure nothing is changed. A store that holds data, a file that is "
                     "no kivo-server backup, or one of a newer schema than this program knows is refused with "
                     "status 2.",
                     {}, Restore});
}

} // namespace kivo::servercli
