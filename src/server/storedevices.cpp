// Devices: state reports, pulls, pushes and blocks.
#include "sqlstore.h"


namespace kivo::server {

// ---- devices ----

bool TSqlStore::RecordStateReport(const TStateReport &report, QString *error, const TStateReportCaps &caps,
                                  TStateReportOutcome *outcome)
{
    // A report without a valid time counts as sent now. The time chosen here serves the hourly
    // window, last_report and the state_reports row, so the three agree.
    const QDateTime when = report.Time.isValid() ? report.Time : QDateTime::currentDateTimeUtc();
    const QString time = UtcText(when);
    TStateReportOutcome result;
    const bool done = Change(
        [&](TDbConnection &c, QString *e) {
            // Each run of the lambda starts from a clean outcome, so a refusal or fold count from
            // an earlier run could not show through.
            result = {};
            TDbResult r;
            // A cap of zero or less switches this check off. A known mac passes whatever its
            // address; an unknown one is weighed against the devices whose first report came from
            // the same address in the hour before. With a cap of 20, a new device is let in while
            // 19 are counted and refused once 20 are.
            if (caps.NewDevicesPerAddressHour > 0) {
                if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM devices WHERE mac = $1"), {report.Mac}, &r, e))
                    return false;
                if (r.Int(0, 0) == 0) {
                    if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM devices WHERE first_address = $1 AND "
                                               "first_report > $2"),
                                {report.Address, UtcText(when.addSecs(-3600))}, &r, e))
                        return false;
                    if (r.Int(0, 0) >= caps.NewDevicesPerAddressHour) {
                        // A refusal is not an error: the lambda returns true before either insert
                        // runs, so nothing is stored and the caller learns of it from
                        // NewDeviceRefused in the outcome.
                        result.NewDeviceRefused = true;
                        result.NewDevicesThisHour = int(r.Int(0, 0));
                        return true;
                    }
                }
            }
            // Both inserts below take this list, so its order must match $1 to $9 in the two
            // statements.
            const TDbParams values = {report.Mac,           report.ComputerName,       report.Ip,
                                      report.Version,       qint64(report.PendingAudits), qint64(report.LastAuditorId),
                                      qint64(report.LastPcaId), report.Address,        time};
            // $8 and $9 appear twice, so a new device gets this report's address and time as
            // first_address and first_report too. The update part leaves those two out, because
            // the hourly cap counts by them and they must stay at the first report. It leaves
            // blocked alone as well, so a report does not lift a block.
            if (!c.Exec(QStringLiteral("INSERT INTO devices (mac, computer_name, ip, version, pending_audits, "
                                       "last_auditor_id, last_pca_id, address, last_report, first_address, "
                                       "first_report) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $8, $9) ON "
                                       "CONFLICT (mac) DO UPDATE SET computer_name = excluded.computer_name, ip = "
                                       "excluded.ip, version = excluded.version, pending_audits = "
                                       "excluded.pending_audits, last_auditor_id = excluded.last_auditor_id, "
                                       "last_pca_id = excluded.last_pca_id, address = excluded.address, "
                                       "last_report = excluded.last_report"),
                        values, nullptr, e)
                || !c.Exec(QStringLiteral("INSERT INTO state_reports (mac, computer_name, ip, version, "
                                          "pending_audits, last_auditor_id, last_pca_id, address, time) VALUES "
                                          "($1, $2, $3, $4, $5, $6, $7, $8, $9)"),
                           values, nullptr, e))
                return false;
            // A limit of zero or less keeps the history without folding.
            if (caps.RowsPerDevice <= 0)
                return true;
            // folded in steps of a tenth, so a busy device does not delete at every report
            if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM state_reports WHERE mac = $1"), {report.Mac}, &r, e))
                return false;
            const qint64 rows = r.Int(0, 0);
            // With a limit of 100, up to 110 rows are left alone; at 111 rows the oldest 11 go and
            // 100 remain. Below a limit of 10 the tenth rounds down to 0, so std::max keeps a
            // margin of 1: a limit of 5 folds at 7 rows.
            if (rows <= caps.RowsPerDevice + std::max(1, caps.RowsPerDevice / 10))
                return true;
            const qint64 fold = rows - caps.RowsPerDevice;
            // The lowest ids are the oldest reports. Their number must equal fold, since that
            // figure is added to reports_folded; a different count makes the lambda return false.
            if (!c.Exec(QStringLiteral("SELECT id, time FROM state_reports WHERE mac = $1 ORDER BY id LIMIT $2"),
                        {report.Mac, fold}, &r, e)
                || r.Rows() != int(fold))
                return false;
            // The rows come in id order, so the last one bounds the delete and the first one gives
            // the time the folded span starts.
            const qint64 last = r.Int(r.Rows() - 1, 0);
            const QString first = r.Text(0, 1);
            result.RowsFolded = int(fold);
            // The delete takes the rows just listed, as they hold the lowest ids of this mac.
            // COALESCE keeps the folded_from of an earlier fold, so it marks the start of the
            // whole folded span while reports_folded keeps growing.
            return c.Exec(QStringLiteral("DELETE FROM state_reports WHERE mac = $1 AND id <= $2"), {report.Mac, last},
                          nullptr, e)
                   && c.Exec(QStringLiteral("UPDATE devices SET reports_folded = reports_folded + $2, folded_from = "
                                            "COALESCE(folded_from, $3) WHERE mac = $1"),
                             {report.Mac, fold, first}, nullptr, e);
        },
        error);
    // A failed change leaves the caller's outcome as it was.
    if (done && outcome)
        *outcome = result;
    return done;
}

// No cap on new devices applies here, unlike in RecordStateReport. A device not seen before gets
// its row from the pull, without a first_address or first_report.
bool TSqlStore::RecordPull(const QString &mac, const QString &ip, const QString &version, const QString &address,
                const QDateTime &time, QString *error, const QString &user)
{
    const QString when = UtcText(time.isValid() ? time : QDateTime::currentDateTimeUtc());
    return Change(
        [&](TDbConnection &c, QString *e) {
            // $4 fills both address and pull_address. A later state report overwrites address but
            // not pull_address, which lets PushDevice keep pulls and reports apart as evidence.
            return c.Exec(QStringLiteral("INSERT INTO devices (mac, ip, version, address, last_pull, pull_address, "
                                         "pull_user) VALUES ($1, $2, $3, $4, $5, $4, $6) ON CONFLICT (mac) DO UPDATE "
                                         "SET ip = excluded.ip, version = excluded.version, address = "
                                         "excluded.address, last_pull = excluded.last_pull, pull_address = "
                                         "excluded.pull_address, pull_user = excluded.pull_user"),
                          {mac, ip, version, address, when, user}, nullptr, e);
        },
        error);
}

// Finds the device behind a push from recent pulls, then from state reports, and settles whether
// the push is blocked. std::nullopt means a query failed. Finding no device or several is a normal
// answer: Mac stays unset and Evidence says why.
std::optional<TPushDevice> TSqlStore::PushDevice(const QString &user, const QString &address, const QDateTime &time,
                                                 QString *error)
{
    const QDateTime now = time.isValid() ? time : QDateTime::currentDateTimeUtc();
    // A push at 10:20 accepts contacts from 10:05 on, the bound itself included.
    const QString since = UtcText(now.addSecs(-15 * 60));
    TPushDevice found;
    TDbResult r;
    // an authenticated pull as the same user from the same address is the evidence; a
    // state report (anyone may send one) only where no pull says anything
    if (!Query(QStringLiteral("SELECT mac, blocked, last_pull FROM devices WHERE pull_address = $1 AND last_pull >= "
                              "$2 AND pull_user = $3 ORDER BY mac"),
               {address, since, user}, &r, error))
        return std::nullopt;
    QString how = QStringLiteral("pulled as %1 from %2").arg(user.isEmpty() ? QStringLiteral("nobody") : user, address);
    // State reports are asked for when no pull matched at all. Several matching pulls stay several
    // candidates; reports are not used to choose among them.
    if (r.Rows() == 0) {
        if (!Query(QStringLiteral("SELECT mac, blocked, last_report FROM devices WHERE address = $1 AND last_report "
                                  ">= $2 ORDER BY mac"),
                   {address, since}, &r, error))
            return std::nullopt;
        how = QStringLiteral("reported its state from %1").arg(address);
    }
    bool blockedCandidate = false;
    // One blocked candidate is enough to set the flag, which is used further down for a push
    // without a user.
    for (int i = 0; i < r.Rows(); ++i) {
        found.Candidates << r.Text(i, 0);
        blockedCandidate = blockedCandidate || r.Int(i, 1) != 0;
    }
    // With a single candidate its own flag decides, even if the same user has another device that
    // is blocked.
    if (r.Rows() == 1) {
        found.Mac = r.Text(0, 0);
        found.Evidence = QStringLiteral("%1 %2 at %3").arg(found.Mac, how, r.Text(0, 2));
        found.Blocked = r.Int(0, 1) != 0;
        return found;
    }
    // The text is made before the queries below, because they reuse r and the row count would be
    // lost.
    found.Evidence = r.Rows() == 0
                         ? QStringLiteral("no device pulled as %1 or reported from %2 in the 15 minutes before")
                               .arg(user.isEmpty() ? QStringLiteral("nobody") : user, address)
                         : QStringLiteral("%1 devices %2 in the 15 minutes before: %3")
                               .arg(r.Rows())
                               .arg(how, found.Candidates.join(QLatin1String(", ")));
    if (user.isEmpty()) {
        // a hosted push has no user to block: a blocked device the evidence names, or
        // with no evidence at all, one last in contact from the same address
        if (r.Rows() == 0) {
            // The test for an empty address keeps a push without one from matching devices that
            // have none stored.
            if (!Query(QStringLiteral("SELECT COUNT(*) FROM devices WHERE blocked = 1 AND address = $1 AND address <> "
                                      "''"),
                       {address}, &r, error))
                return std::nullopt;
            blockedCandidate = r.Int(0, 0) > 0;
        }
        found.Blocked = blockedCandidate;
        return found;
    }
    // the evidence tells no one device: the block holds for the blocked device's user
    if (!Query(QStringLiteral("SELECT COUNT(*) FROM devices WHERE blocked = 1 AND pull_user = $1"), {user}, &r, error))
        return std::nullopt;
    // This count has no time limit: one blocked device that last pulled as this user blocks the
    // push, even if the candidates found above are not blocked themselves.
    found.Blocked = r.Int(0, 0) > 0;
    return found;
}

std::optional<TBlockPreview> TSqlStore::BlockPreview(const QString &mac, QString *error)
{
    TBlockPreview preview;
    preview.Mac = mac;
    TDbResult r;
    if (!Query(QStringLiteral("SELECT pull_user, address, (SELECT COUNT(*) FROM audit_payloads WHERE device_mac = $1 "
                              "AND received >= $2) FROM devices WHERE mac = $1"),
               {mac, UtcText(QDateTime::currentDateTimeUtc().addDays(-30))}, &r, error))
        return std::nullopt;
    // An unknown mac gives a preview with just Mac filled in, not std::nullopt. Such a device can
    // still be blocked, since SetDeviceBlocked inserts a missing row.
    if (r.Rows() == 0)
        return preview;
    // The fields are copied out first, because the next query reuses r.
    preview.User = r.Text(0, 0);
    preview.Address = r.Text(0, 1);
    preview.PushesAttributed = r.Int(0, 2);
    // Without this test an empty user would bring in the other devices whose pull_user is empty,
    // though they have no user in common.
    if (!preview.User.isEmpty()) {
        if (!Query(QStringLiteral("SELECT mac FROM devices WHERE pull_user = $1 AND mac <> $2 ORDER BY mac"),
                   {preview.User, mac}, &r, error))
            return std::nullopt;
        for (int i = 0; i < r.Rows(); ++i)
            preview.OtherDevicesOfUser << r.Text(i, 0);
    }
    return preview;
}

// A device can be blocked before its first contact. The report or pull that comes later updates
// the row made here and leaves blocked as set.
bool TSqlStore::SetDeviceBlocked(const QString &mac, bool blocked, const QString &actor, QString *error)
{
    if (mac.isEmpty()) {
        SetError(error, QStringLiteral("a device is named by its MAC address"));
        return false;
    }
    return Change(
        [&](TDbConnection &c, QString *e) {
            // The log entry is written after the block has been stored, and its failure fails the
            // change too.
            return c.Exec(QStringLiteral("INSERT INTO devices (mac, blocked) VALUES ($1, $2) ON CONFLICT (mac) "
                                         "DO UPDATE SET blocked = excluded.blocked"),
                          {mac, qint64(blocked)}, nullptr, e)
                   && AddAdminLog(c, actor, blocked ? QStringLiteral("device block") : QStringLiteral("device unblock"),
                                  mac, e);
        },
        error);
}

// An unknown or empty mac gives false, while std::nullopt means the query failed; a caller has to
// keep the two apart.
std::optional<bool> TSqlStore::IsDeviceBlocked(const QString &mac, QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT COUNT(*) FROM devices WHERE blocked = 1 AND mac = $1 AND mac <> ''"), {mac}, &r,
               error))
        return std::nullopt;
    return r.Int(0, 0) > 0;
}

std::optional<TDeviceGate> TSqlStore::DeviceGate(const QString &mac, QString *error)
{
    TDbResult r;
    // Subselects return one row even when a setting is missing or the device is unknown, so row 0
    // can be read below without a check.
    if (!Query(QStringLiteral("SELECT (SELECT value FROM settings WHERE name = 'maintenance'), (SELECT value FROM "
                              "settings WHERE name = 'reference_revision'), (SELECT COUNT(*) FROM devices WHERE "
                              "blocked = 1 AND mac = $1 AND mac <> '')"),
               {mac}, &r, error))
        return std::nullopt;
    TDeviceGate gate;
    gate.Maintenance = r.Text(0, 0) == QLatin1String("1");
    // Text that is not a number reads as 0, the same revision LoadRevision gives when there is no
    // row.
    gate.ReferenceRevision = r.Text(0, 1).toLongLong();
    gate.Blocked = r.Int(0, 2) > 0;
    return gate;
}

std::optional<std::vector<TDevice>> TSqlStore::ListDevices(QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT mac, computer_name, ip, version, pending_audits, last_auditor_id, "
                              "last_pca_id, address, last_report, last_pull, last_push, blocked FROM devices "
                              "ORDER BY mac"),
               {}, &r, error))
        return std::nullopt;
    std::vector<TDevice> devices;
    for (int i = 0; i < r.Rows(); ++i) {
        TDevice d;
        // Columns are read by number, so this block must follow the order of the SELECT list; a
        // column put in the middle shifts those after it.
        d.Mac = r.Text(i, 0);
        d.ComputerName = r.Text(i, 1);
        d.Ip = r.Text(i, 2);
        d.Version = r.Text(i, 3);
        d.PendingAudits = int(r.Int(i, 4));
        d.LastAuditorId = int(r.Int(i, 5));
        d.LastPcaId = int(r.Int(i, 6));
        d.Address = r.Text(i, 7);
        d.LastReport = FromUtcText(r.Text(i, 8));
        d.LastPull = FromUtcText(r.Text(i, 9));
        d.LastPush = FromUtcText(r.Text(i, 10));
        d.Blocked = r.Int(i, 11) != 0;
        devices.push_back(d);
    }
    return devices;
}

} // namespace kivo::server
