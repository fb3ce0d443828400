/*
 * Gives the server's store interface a SQL implementation whose operations become statements run
 * through the TDatabase the object owns. Settings edits go through Change, so that edit and admin
 * log line share a transaction; reads use Query for a single statement, or Read where several must
 * see the same data. StoreAudit opens its own write transaction instead. Reads answer with
 * optionals: nullopt as a rule means the read failed and error has the text, while an empty list
 * is a valid answer. Work handed to a transaction may run more than once, so it has to start its
 * results afresh.
 */
#pragma once
// TSqlStore: TServerStore over TDatabase. Its members live in one file per stored
// entity: storeaudits.cpp (audits and their ingest), storereports.cpp, storereference.cpp,
// storeusers.cpp (users and web sessions), storedevices.cpp, storeadminlog.cpp (settings
// and the admin log); serversqlstore.cpp opens the store.
#include "serverdb.h"
#include "serverstore.h"
#include "sqlhelpers.h"

#include <memory>

namespace kivo::server {

class TSqlStore : public TServerStore {
public:
    // Takes over db, which must not be null: Read and Query use it without a check.
    explicit TSqlStore(std::unique_ptr<TDatabase> db) : FDb(std::move(db)) {}

    QString Engine() const override;

    // storeaudits.cpp
    bool StoreAudit(const TParsedSyncPayload &payload, const QString &payloadText, const TPushContext &context,
                    TStoreOutcome *outcome, QString *error) override;
    // Newest created time first; a negative offset or limit counts as 0.
    std::optional<std::vector<TStoredAudit>> ListAudits(const TAuditFilter &filter, qint64 offset, qint64 limit,
                                                        QString *error) override;
    // Applies the same clause as ListAudits, so it gives the total that list pages through.
    std::optional<qint64> CountAudits(const TAuditFilter &filter, QString *error) override;
    // The raw texts in the order they were stored; pushes that replaced the audit add to them.
    std::optional<QStringList> AuditPayloads(qint64 auditId, QString *error) override;
    std::optional<std::vector<TStoredObservation>> AuditObservations(qint64 auditId, QString *error) override;
    // nullopt with an empty error means no such audit; with a text, the read failed. A caller that
    // passes a null error cannot tell the two apart.
    std::optional<TStoredAudit> FindAudit(qint64 auditId, QString *error) override;
    std::optional<std::vector<TStoredScratchpad>> AuditScratchpads(qint64 auditId, QString *error) override;
    std::optional<std::vector<TStoredTransaction>> AuditTransactions(qint64 auditId, QString *error) override;
    // One element per matching observation, its audit repeated. An HCP type in the filter picks
    // single observations here, where ListAudits picks whole audits that have one.
    std::optional<std::vector<TAuditObservation>> FilteredObservations(const TAuditFilter &filter,
                                                                       QString *error) override;
    std::optional<TAuditValues> AuditValues(QString *error) override;
    // Counts the rows that differ between the month tables and the audits; 0 in both numbers means
    // they agree. With repair the counts are still those from before the rebuild.
    std::optional<TMonthCheck> CheckMonthTables(bool repair, QString *error) override;

    // storereports.cpp
    std::optional<std::vector<TComplianceRow>> Compliance(TGroup group, const TAuditFilter &filter,
                                                          QString *error) override;
    std::optional<std::vector<TAuditorActivity>> AuditorActivity(const QDate &from, const QDate &to,
                                                                 QString *error) override;

    // storeindicators.cpp
    std::optional<TIndicators> Indicators(const TAuditFilter &filter, QString *error) override;

    // storeusers.cpp
    bool AddUser(const TUser &user, const QString &actor, QString *error) override;
    bool RemoveUser(const QString &name, const QString &actor, QString *error, TEditOutcome *outcome) override;
    bool UpdateUser(const QString &name, const TUserChange &change, const QString &actor, QString *error,
                    TEditOutcome *outcome) override;
    std::optional<TUser> FindUser(const QString &name, QString *error) override;
    std::optional<std::vector<TUser>> ListUsers(QString *error) override;
    bool AddSession(const TWebSession &session, QString *error) override;
    std::optional<TWebSession> FindSession(const QByteArray &idHash, QString *error) override;
    bool TouchSession(const QByteArray &idHash, const QDateTime &time, QString *error) override;
    bool RemoveSession(const QByteArray &idHash, QString *error) override;
    bool RemoveExpiredSessions(const QDateTime &idleBefore, const QDateTime &createdBefore, QString *error) override;

    // storereference.cpp
    bool ImportReference(const QString &iniText, const QString &actor, QString *error) override;
    std::optional<QString> ReferenceIni(QString *error) override;
    std::optional<TReferenceData> Reference(QString *error) override;
    std::optional<QString> ConfigHash(QString *error) override;
    TEditOutcome SetReferenceEntry(const QString &section, const QString &key, const QString &value,
                                   const QString &actor, QString *error) override;
    std::optional<QString> AddReferenceEntry(const QString &section, const QString &value, const QString &actor,
                                             QString *error, TEditOutcome *outcome) override;
    TEditOutcome RemoveReferenceEntry(const QString &section, const QString &key, const QString &actor,
                                      QString *error) override;

    // storedevices.cpp
    bool RecordStateReport(const TStateReport &report, QString *error, const TStateReportCaps &caps = {},
                           TStateReportOutcome *outcome = nullptr) override;
    bool RecordPull(const QString &mac, const QString &ip, const QString &version, const QString &address,
                    const QDateTime &time, QString *error, const QString &user = {}) override;
    bool SetDeviceBlocked(const QString &mac, bool blocked, const QString &actor, QString *error) override;
    std::optional<bool> IsDeviceBlocked(const QString &mac, QString *error) override;
    std::optional<TPushDevice> PushDevice(const QString &user, const QString &address, const QDateTime &time,
                                          QString *error) override;
    std::optional<TBlockPreview> BlockPreview(const QString &mac, QString *error) override;
    std::optional<std::vector<TDevice>> ListDevices(QString *error) override;
    std::optional<TDeviceGate> DeviceGate(const QString &mac, QString *error) override;

    // storeadminlog.cpp
    bool SetMaintenance(bool on, const QString &actor, QString *error) override;
    // A store without the setting's row reads as off.
    std::optional<bool> Maintenance(QString *error) override;
    std::optional<QStringList> HostedSenders(QString *error) override;
    // One unacceptable sender refuses the whole list, and nothing is changed then.
    bool SetHostedSenders(const QStringList &senders, const QString &actor, QString *error) override;
    // Settings without a usable row keep the defaults of TReportSettings.
    std::optional<TReportSettings> ReportSettings(QString *error) override;
    bool SetReportSettings(const TReportSettings &settings, const QString &actor, QString *error) override;
    std::optional<std::vector<TReportPeriod>> ReportPeriods(QString *error) override;
    TEditOutcome SaveReportPeriod(TReportPeriod &period, const QString &actor, QString *error) override;
    TEditOutcome RemoveReportPeriod(qint64 id, const QString &actor, QString *error) override;
    std::optional<std::vector<TAdminLogEntry>> AdminLog(qint64 offset, qint64 limit, QString *error) override;
    std::optional<qint64> CountAdminLog(QString *error) override;

private:
    // A change in one transaction. Tried again after a lost link, it first looks for its
    // own admin log line: the earlier try may have committed before the answer was lost.
    bool Change(const TWork &work, QString *error);
    // false asks for a read transaction, where StoreAudit passes true to write. The statements of
    // work run on the one connection it is given, so their results fit together.
    bool Read(const TWork &work, QString *error) { return FDb->Transaction(false, work, error); }

    // One statement outside an explicit transaction; a lost link is tried again.
    bool Query(const QString &sql, const TDbParams &params, TDbResult *result, QString *error)
    {
        // The statement stands alone: another push may commit between two Query calls, and they
        // then see different data. Use Read where that matters.
        return FDb->Single([&](TDbConnection &c, QString *e) { return c.Exec(sql, params, result, e); }, error);
    }

    // The reference data's names by id (storereference.cpp).
    std::optional<TReferenceNames> ReferenceNames(QString *error);

    // The users a WHERE clause selects, by name.
    std::optional<std::vector<TUser>> Users(const QString &where, const TDbParams &params, QString *error);

    // Sole owner of the database, which also makes the store impossible to copy.
    std::unique_ptr<TDatabase> FDb;
};

} // namespace kivo::server
