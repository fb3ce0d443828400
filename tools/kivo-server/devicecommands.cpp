// maintenance on | off | status, devices list | block | unblock: the switches an admin
// turns while serve runs.
#include "servercommand.h"
#include "common/texttable.h"

#include "server/serverstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::servercli {

namespace {

// An invalid time, such as the last push of a device that has not pushed, becomes an empty string,
// which JSON and table both show as empty. Valid times are turned to UTC first, so the ISO text
// ends in Z whatever zone the server runs in.
QString Time(const QDateTime &time) { return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString(); }

// Serves both maintenance on and maintenance off; the lambdas in AddDeviceCommands fix the flag.
// The switch is kept in the store and not in this process, which is how it reaches a serve that is
// already running. Setting the state it already has is not treated as an error here.
int Maintenance(TContext &context, bool on)
{
    const auto store = context.OpenStore();
    QString error;
    if (!store->SetMaintenance(on, TContext::Actor(), &error))
        Failed(error);
    // Printed only after the store took the change, so a script may read the line as confirmation.
    Print(on ? QStringLiteral("maintenance on: devices are answered result=5 until maintenance off")
             : QStringLiteral("maintenance off: devices push and pull again"));
    return ExitOk;
}

int MaintenanceStatus(TContext &context)
{
    const auto store = context.OpenStore();
    QString error;
    // Two layers: no value means the store could not be read, while a value of false means
    // maintenance is off. Testing *on before testing on would mix the two up, so the failure is
    // dealt with first.
    const std::optional<bool> on = store->Maintenance(&error);
    if (!on)
        Failed(error);
    Print(*on ? QStringLiteral("on") : QStringLiteral("off"));
    return ExitOk;
}

// Gives the device list or ends the command. Failed has to leave by an exception, as the optional
// is dereferenced right after it; the same pattern holds in Senders and MaintenanceStatus.
std::vector<server::TDevice> Devices(server::TServerStore &store)
{
    QString error;
    const auto devices = store.ListDevices(&error);
    if (!devices)
        Failed(error);
    return *devices;
}

// Reads all devices once and prints them either as a JSON array or as a table. No devices is no
// error: JSON gives an empty array and the table just its heading row.
int List(TContext &context)
{
    const auto store = context.OpenStore();
    const std::vector<server::TDevice> devices = Devices(*store);
    if (context.Has("--json")) {
        QJsonArray array;
        // These keys are spelled out again in the description of devices list below, so a key
        // added or renamed here has to change there too. Times go through Time and are therefore
        // strings, empty when unset.
        for (const server::TDevice &d : devices)
            array.append(QJsonObject{
                {"mac", d.Mac},
                {"computerName", d.ComputerName},
                {"ip", d.Ip},
                {"address", d.Address},
                {"version", d.Version},
                {"pendingAudits", d.PendingAudits},
                {"lastAuditorId", d.LastAuditorId},
                {"lastPcaId", d.LastPcaId},
                {"lastReport", Time(d.LastReport)},
                {"lastPull", Time(d.LastPull)},
                {"lastPush", Time(d.LastPush)},
                {"blocked", d.Blocked},
            });
        // Names and versions are stored text that ends up on a terminal, so the finished JSON
        // passes through TerminalSafeJson before it is written as raw bytes.
        PrintRaw(tools::TerminalSafeJson(QJsonDocument(array).toJson(QJsonDocument::Indented)));
        return ExitOk;
    }
    // The first row holds the headings. Each device row below must give its cells in this same
    // order, eight in all; ip, last pull and the auditor and unit ids appear only in the JSON.
    QList<QStringList> rows{{"MAC", "COMPUTER", "ADDRESS", "VERSION", "PENDING", "LAST REPORT", "LAST PUSH", "STATE"}};
    for (const server::TDevice &d : devices)
        rows << QStringList{d.Mac, d.ComputerName, d.Address, d.Version, QString::number(d.PendingAudits),
                            Time(d.LastReport), Time(d.LastPush), d.Blocked ? "blocked" : "allowed"};
    for (const QString &line : tools::TableLines(rows))
        Print(line);
    return ExitOk;
}

// Sets or lifts the block of one device according to the flag. RunCommand has already checked that
// there is exactly one operand, so Operands[0] exists.
int Block(TContext &context, bool blocked)
{
    // An operand of nothing but spaces passes the operand count, so it is trimmed and tested here,
    // before the store is opened.
    const QString mac = context.Operands[0].trimmed();
    if (mac.isEmpty())
        BadInput(QStringLiteral("a device is named by its MAC address"));
    const auto store = context.OpenStore();
    QString error;
    if (!store->SetDeviceBlocked(mac, blocked, TContext::Actor(), &error))
        Failed(error);
    Print(blocked ? "blocked " + mac + ": its pushes and pulls are answered result=3"
                  : "unblocked " + mac);
    return ExitOk;
}

// Returns the allowed senders as the store has them, for listing and for changing. An empty list
// is a valid answer and differs from the missing value that signals a failed read.
QStringList Senders(server::TServerStore &store)
{
    QString error;
    const std::optional<QStringList> senders = store.HostedSenders(&error);
    if (!senders)
        Failed(error);
    return *senders;
}

// One sender a line and nothing else, so that the output can be piped; with no senders allowed it
// prints nothing and still succeeds.
int HostedList(TContext &context)
{
    const auto store = context.OpenStore();
    for (const QString &sender : Senders(*store))
        Print(sender);
    return ExitOk;
}

// Changes the list by reading it whole, adding or removing one entry and writing it whole again.
// The two directions differ on a needless change: allowing a sender already there succeeds,
// denying one that is not there fails.
int HostedChange(TContext &context, bool allow)
{
    // HostedSender gives the form in which senders are compared and stored, and an empty string
    // for what is neither an address nor @domain. The error message therefore quotes the operand
    // as typed, not the empty result.
    const QString sender = server::HostedSender(context.Operands[0]);
    if (sender.isEmpty())
        BadInput(QStringLiteral("\"%1\" is neither an e-mail address nor @domain").arg(context.Operands[0]));
    const auto store = context.OpenStore();
    QStringList senders = Senders(*store);
    // Keeps the list free of duplicates: allowing @example.org twice leaves one entry, and the
    // unchanged list is simply saved again.
    if (allow && !senders.contains(sender))
        senders << sender;
    // removeAll both removes and counts, so it must run only for deny; the test of allow in front
    // of it sees to that. A count of 0 ends the command before anything is written.
    if (!allow && !senders.removeAll(sender))
        Failed(sender + QStringLiteral(" is not allowed; nothing to deny"));
    QString error;
    if (!store->SetHostedSenders(senders, TContext::Actor(), &error))
        Failed(error);
    Print(allow ? "allowed " + sender + ": hosted pushes that name it are taken"
                : "denied " + sender + ": its hosted pushes are answered result=3");
    return ExitOk;
}

} // namespace

// The order of the entries is the order in the tool's help. The words of each name are what
// FindCommand matches, so the space in "devices list" separates two arguments on the command line.
void AddDeviceCommands(std::vector<TCommand> &table)
{
    table.push_back({"maintenance on", {}, "answer every device \"in maintenance\"",
                     "Puts the server in maintenance: every push and pull is answered result=5, which the device "
                     "shows as maintenance mode, until maintenance off. Also while serve runs; the audits stay "
                     "on the devices.",
                     {}, [](TContext &c) { return Maintenance(c, true); }});
    table.push_back({"maintenance off", {}, "end maintenance", "Devices push and pull again.", {},
                     [](TContext &c) { return Maintenance(c, false); }});
    // Needs no flag, so the function itself is stored where the on and off entries need a lambda.
    table.push_back({"maintenance status", {}, "on or off", "Prints on or off.", {}, MaintenanceStatus});
    table.push_back({"devices list", {}, "list the devices that reported, pulled or were blocked",
                     "Lists every device the server knows by its MAC address: computer name, the address it "
                     "last reported from, version, audits waiting on it, its last state report and push (UTC), "
                     "and whether it is blocked. --json prints an array of objects: mac, computerName, ip, "
                     "address, version, pendingAudits, lastAuditorId, lastPcaId, lastReport, lastPull, "
                     "lastPush, blocked (times in UTC, empty when never).",
                     {{"--json", {}, "Print JSON instead of a table."}}, List});
    table.push_back({"devices block", {"MAC"}, "refuse a device's pushes and pulls",
                     "Blocks the device: its pushes and pulls are answered result=3 (\"This device is not "
                     "permitted to sync audit data.\"). A push carries no MAC, so it is matched by the address "
                     "the device last reported from. A MAC not seen yet is blocked before it first reports.",
                     {}, [](TContext &c) { return Block(c, true); }});
    table.push_back({"devices unblock", {"MAC"}, "let a blocked device sync again", "Lifts devices block.", {},
                     [](TContext &c) { return Block(c, false); }});
    // Shared by the three hosted commands, so that each one's help states the same rule.
    const QString hosted =
        "A hosted push carries no credentials, only the [Sync] Email address of the device's setup: "
        "serve --hosted takes it only when that address, or its whole domain, is allowed, and answers "
        "result=3 (\"This device is not permitted to sync audit data.\") otherwise. The address is the "
        "sender's claim, not a proof: anyone who knows an allowed address can push under it.";
    table.push_back({"hosted allow", {"ADDRESS"}, "take hosted pushes from an e-mail address or @domain",
                     "Allows ADDRESS (ipc@example.org) or a whole domain (@example.org). " + hosted, {},
                     [](TContext &c) { return HostedChange(c, true); }});
    table.push_back({"hosted deny", {"ADDRESS"}, "no longer take hosted pushes from it",
                     "Removes ADDRESS or @domain from the allowed senders. " + hosted, {},
                     [](TContext &c) { return HostedChange(c, false); }});
    table.push_back({"hosted list", {}, "the allowed senders of hosted pushes",
                     "Prints the allowed addresses and @domains, one a line. " + hosted, {}, HostedList});
}

} // namespace kivo::servercli
