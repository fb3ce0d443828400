// kivo-appliance: a loopback stand-in for the sync appliance and the hosted server,
// for tests, demonstrations and IT staff trying out a device.
#include "appliance.h"
#include "common/commandline.h"
#include "common/stopsignals.h"
#include "faultserver.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <functional>
#include <iostream>
#include <vector>

using namespace kivo::appliance;

namespace {

// One row per option: --help is printed from this table, so a new option (fault
// injection, say) is one more row and one more field of TApplianceOptions.
struct TOption {
    // The parser and the help text both work from Spec. An empty Spec.Argument marks a switch:
    // main then asks only whether the name was given, instead of collecting its values.
    kivo::tools::TOptionSpec Spec;
    // false: the value is bad
    std::function<bool(TApplianceOptions &, const QString &)> Apply;
};

// "\r", "\n" and "\\" in an answer given on the command line.
QString Unescape(const QString &text)
{
    // One pass from left to right, and both characters of an escape are consumed together, so an
    // escaped backslash cannot begin another escape: backslash, backslash, n comes out as a
    // backslash and the letter n, not as a line feed.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A single backslash at the very end has nothing to escape and is kept as it is by the
        // else branch.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const QChar c = text[++i];
            // For a character other than r or n the backslash is dropped and the character stays.
            // That is how a doubled backslash becomes one, and it also turns \t into a plain t.
            out += c == 'r' ? QChar('\r') : c == 'n' ? QChar('\n') : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The order of the rows matters beyond the help text: main applies the options in this order, not
// in the order they were typed. The table is built on the first call and shared by later ones.
const std::vector<TOption> &Options()
{
    static const std::vector<TOption> options = {
        {{"--port", "N", "TCP port to listen on; 0 (the default) picks a free one. The port in use is always "
                        "printed as the first line of standard output."},
         [](TApplianceOptions &o, const QString &v) {
             // toInt gives 0 when the text is not a number, and 0 is a valid port here, so ok has
             // to be tested as well. "80x" fails on ok, while "70000" parses and fails on the
             // range.
             bool ok = false;
             o.Port = v.toInt(&ok);
             return ok && o.Port >= 0 && o.Port <= 65535;
         }},
        {{"--bind", "ADDRESS", "Address to listen on (default 127.0.0.1). Anything else exposes the simulator "
                              "to the network."},
         [](TApplianceOptions &o, const QString &v) { o.Bind = v; return !v.isEmpty(); }},
        {{"--audit-dir", "DIR", "Folder for accepted audits (default ./appliance-audits). Each accepted push is "
                               "stored as NNNN.form (the body as received) and NNNN.talvenor (its lines decoded)."},
         [](TApplianceOptions &o, const QString &v) { o.AuditDir = v; return !v.isEmpty(); }},
        {{"--answer", "TEXT", "Answer to a push. Repeat for a sequence: the first push gets the first answer, and "
                             "so on; the last one repeats. Default: result=1 for every push. Only result=1 "
                             "stores the audit. \\r, \\n and \\\\ stand for CR, LF and a backslash."},
         [](TApplianceOptions &o, const QString &v) { o.Answers << Unescape(v); return true; }},
        {{"--config", "FILE", "Configuration (INI text) served by GET /sync.htm, read afresh for every pull. "
                             "Without it /sync.htm answers 404. It must be readable at start-up (else exit status 2)."},
         [](TApplianceOptions &o, const QString &v) { o.ConfigFile = v; return !v.isEmpty(); }},
        {{"--hash", "TEXT", "Configuration hash answered by GET /kivostate.htm. Default: the SHA-1 of the "
                           "--config file as it is at that moment (empty without one)."},
         [](TApplianceOptions &o, const QString &v) { o.Hash = v; o.HashSet = true; return true; }},
        {{"--state-log", "FILE", "Append the query of every state report (GET /kivostate.htm) to FILE, one line each, with "
                                "control bytes percent-encoded. It must be writable at start-up (else exit status 2)."},
         [](TApplianceOptions &o, const QString &v) { o.StateLog = v; return !v.isEmpty(); }},
        {{"--user", "NAME", "User name for HTTP basic authentication of /audit.htm and /sync.htm (appliance mode)."},
         [](TApplianceOptions &o, const QString &v) { o.User = v; return !v.isEmpty(); }},
        {{"--password-file", "FILE", "File whose first line is the password of --user. Passwords are never "
                                    "given on the command line, where other users could read them."},
         [](TApplianceOptions &o, const QString &v) { o.PasswordFile = v; return !v.isEmpty(); }},
        {{"--hosted", {}, "Hosted-server mode: no authentication at all (the device sends no credentials "
                              "to the hosted server)."},
         [](TApplianceOptions &o, const QString &) { o.Hosted = true; return true; }},
        {{"--cert", "FILE", "Serve HTTPS with this PEM certificate (chain); needs --key."},
         [](TApplianceOptions &o, const QString &v) { o.CertFile = v; return !v.isEmpty(); }},
        {{"--key", "FILE", "PEM private key of --cert."},
         [](TApplianceOptions &o, const QString &v) { o.KeyFile = v; return !v.isEmpty(); }},
        {{"--fault", "KIND", "Misbehave on purpose, to try a device's error handling. KIND is drop-after-headers "
                            "(the status line and headers go out, then the connection closes), drop-mid-body (the "
                            "first half of the body, then close), delay=MS (the whole answer, MS milliseconds late) "
                            "or garbage (bytes that are not HTTP at all, then close). Every request is still carried "
                            "out (an accepted push is stored); only the answer is spoiled. Served over plain HTTP, "
                            "one request per connection; not with --cert."},
         [](TApplianceOptions &o, const QString &v) { return ParseFault(v, o); }},
        {{"--fault-path", "PATH", "Spoil only the answers to PATH (/audit.htm, say); repeat for more paths. Other "
                                 "requests are answered normally. Default: every request."},
         [](TApplianceOptions &o, const QString &v) { o.FaultPaths << v; return v.startsWith('/'); }},
    };
    return options;
}

// Copies the Spec of each row, in table order, for the parser and the help printer, which have no
// use for Apply.
std::vector<kivo::tools::TOptionSpec> OptionSpecs()
{
    std::vector<kivo::tools::TOptionSpec> specs;
    for (const TOption &option : Options())
        specs.push_back(option.Spec);
    return specs;
}

void PrintHelp()
{
    // Requested help goes to standard output and main returns 0; complaints go to standard error
    // with status 2, so a script can tell the two apart.
    std::cout << "Usage: kivo-appliance [options]\n\n"
                 "Simulates the sync appliance (or, with --hosted, the hosted server) that kivo talks to:\n"
                 "  GET  /login.htm      200, no authentication (the login probe)\n"
                 "  POST /audit.htm      an audit push; answers result=1 (or the --answer sequence) when\n"
                 "                       the whole body arrived and is a sync file (it has a [Header]\n"
                 "                       section), else result=0; only an accepted push is stored\n"
                 "  GET  /sync.htm       the configuration pull; answers the --config file\n"
                 "  GET  /kivostate.htm  a device state report; answers the --hash line\n"
                 "In appliance mode /audit.htm and /sync.htm need HTTP basic authentication with --user\n"
                 "and the password in --password-file (the scheme name Basic in any case). It stops cleanly on\n"
                 "SIGINT (Ctrl+C) and SIGTERM; a push still arriving then is not stored.\n\n"
                 "Options:\n";
    std::cout << kivo::tools::OptionsHelp(OptionSpecs()).toStdString() << "\n"
                 "Examples:\n"
                 "  kivo-appliance --port 8080 --user rtolver --password-file pw.txt --config kivo2.ini\n"
                 "  kivo-appliance --hosted --fault delay=15000 --fault-path /audit.htm\n";
}

// For mistakes in the command line itself. Returning the exit status lets main report and leave in
// one statement.
int Fail(const QString &text)
{
    std::cerr << "kivo-appliance: " << text.toStdString() << "\nTry kivo-appliance --help.\n";
    return 2;
}

// For a file that cannot be used. The status is the same as in Fail, but the pointer to --help is
// left out, since the options themselves were well formed.
int FailFile(const QString &text)
{
    std::cerr << "kivo-appliance: " << text.toStdString() << std::endl;
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before anything that might start a thread. Where signals are blocked through a
    // thread's signal mask, a new thread inherits the mask of its creator, so a later block would
    // miss threads already running.
    kivo::tools::BlockStopSignals();
    kivo::tools::TCommandLine line;
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!line.Parse(OptionSpecs(), arguments))
        return Fail(line.Problem());
    // Answered before the checks on combinations below, so --help works without --user,
    // --password-file or --hosted.
    if (line.HelpAsked()) {
        PrintHelp();
        return 0;
    }
    if (!line.Positional().isEmpty())
        return Fail("unexpected argument " + line.Positional().first());
    // Lives until RunAppliance has returned. That matters because TFaultServer keeps a reference
    // to the options it is given, not a copy.
    TApplianceOptions options;
    for (const TOption &option : Options()) {
        // a switch is applied once; an option with a value once per value, in order
        const QStringList values = option.Spec.Argument.isEmpty()
                                       ? (line.Has(option.Spec.Name) ? QStringList{QString()} : QStringList())
                                       : line.Values(option.Spec.Name);
        // A switch that was given yields one null string, so the loop runs once and Apply ignores
        // the value. With several values for a plain setting such as --port, each overwrites the
        // one before and the last stays; --answer and --fault-path collect them instead. Apply may
        // have stored a value it then rejects, but the return drops the options with it.
        for (const QString &value : values)
            if (!option.Apply(options, value))
                return Fail("bad value for " + option.Spec.Name + ": " + value);
    }
    // Combinations are checked only now that every option has been applied, so the order on the
    // command line makes no difference.
    if (!options.Hosted && (options.User.isEmpty() || options.PasswordFile.isEmpty()))
        return Fail("appliance mode needs --user and --password-file (or --hosted for no authentication)");
    // The two sides differ exactly when one of the files was named and the other was not; both or
    // neither passes.
    if (options.CertFile.isEmpty() != options.KeyFile.isEmpty())
        return Fail("--cert and --key go together");
    if (options.Fault != fkNone && !options.CertFile.isEmpty())
        return Fail("--fault serves plain HTTP only; leave out --cert (a bad certificate is a fault of its own)");
    // Paths only narrow a fault down, so without one they would silently do nothing.
    if (options.Fault == fkNone && !options.FaultPaths.isEmpty())
        return Fail("--fault-path needs --fault");
    // files named on the command line are tried now, not at the first request
    if (!options.ConfigFile.isEmpty()) {
        // Opened only to prove it can be read; nothing is kept, and the QFile closes at the end of
        // the block. The isFile test also turns down a folder.
        QFile config(options.ConfigFile);
        if (!QFileInfo(options.ConfigFile).isFile() || !config.open(QIODevice::ReadOnly))
            return FailFile("--config " + options.ConfigFile + ": cannot be read");
    }
    if (!options.StateLog.isEmpty()) {
        QFile log(options.StateLog);
        // Append mode leaves earlier lines in place and creates a missing file, so an empty log
        // can exist before the first report arrives. Opening for plain writing would truncate it
        // at each start.
        if (!log.open(QIODevice::Append))
            return FailFile("--state-log " + options.StateLog + ": cannot be written");
    }
    return RunAppliance(options);
}
