#pragma once
#include "support/listeningprocess.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace kivo::test {

// The built kivo-server on a store of its own: a fresh data folder (SQLite), or the
// PostgreSQL database of databaseUrl. The admin commands run on that store, as a
// separate process each, also while serve runs.
class TServerProcess {
public:
    explicit TServerProcess(const QString &databaseUrl = QString());
    static QString Program();
    QString DataDir() const { return FDir.path() + QStringLiteral("/data"); }
    const QString &DatabaseUrl() const { return FDatabaseUrl; }

    // kivo-server with these arguments followed by --data DIR [--database URL].
    TProcessRun Run(const QStringList &arguments, const QByteArray &input = QByteArray()) const;
    // config import: the INI file's reference data is what devices pull. False (with
    // the reason in Problem()) when the command failed.
    bool ImportConfiguration(const QString &iniFile);
    // user add NAME --password-file FILE --role ROLE
    bool AddUser(const QString &name, const QString &passwordFile, const QString &role = QStringLiteral("auditor"));
    // audits list --json; an empty array (and a test failure) when that did not work.
    QJsonArray Audits() const;
    // The session names of Audits(), sorted.
    QStringList StoredSessions() const;

    // serve --port 0 on the store, with further options (--hosted, --cert, --key).
    // It may be started again after a Stop, on the same store.
    bool Start(const QStringList &more = QStringList());
    int Stop(int signal = 15) { return FServe.Stop(signal); }
    int Port() const { return FServe.Port(); }
    QString Base(const QString &scheme = QStringLiteral("http")) const { return FServe.Base(scheme); }
    // What serve wrote on standard error so far.
    QString Errors() { return FServe.Errors(); }
    const QString &Problem() const { return FProblem; }

private:
    static QProcessEnvironment Environment();
    // --data DIR [--database URL]
    QStringList StoreArguments() const;
    bool Succeeds(const QStringList &arguments);

    QTemporaryDir FDir;
    QString FDatabaseUrl;
    TListeningProcess FServe;
    QString FProblem;
};

} // namespace kivo::test
