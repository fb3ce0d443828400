/*
 * Simulates the appliance's web side: it accepts audit pushes and stores them, serves a
 * configuration, and answers state reports with a hash. RunAppliance prepares one TAppliance, puts
 * either the cpp-httplib server or the fault server in front of it, binds, prints the port and
 * serves until a stop signal. Both servers pass requests to TAppliance::Answer, possibly from
 * several threads at once, so the counters and the state log are guarded by one mutex. The
 * password and the options are not changed after Prepare, which is why they are read without it.
 */
#include "appliance.h"
#include "faultserver.h"

#include "common/stopsignals.h"
#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "sync/syncprotocol.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <httplib.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>

namespace kivo::appliance {

namespace {

void Log(const QString &text)
{
    std::cerr << "kivo-appliance: " << text.toStdString() << std::endl;
}

// A report's query as one log line: control bytes (a line break, an escape sequence)
// percent-encoded, as the query would carry them anyway.
QByteArray EscapedControls(const QByteArray &text)
{
    QByteArray out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls; as
        // unsigned they pass through. A line feed becomes %0A.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += ch;
    }
    return out;
}

// The state the request handlers share; cpp-httplib runs them on a thread pool.
class TAppliance {
public:
    // Keeps a reference to the options, which must outlive this object.
    explicit TAppliance(const TApplianceOptions &options) : FOptions(options) {}

    // Must succeed before the first request: it loads the password that Authorized compares with
    // and finds the number the next stored audit follows. Hosted mode needs no password file.
    bool Prepare()
    {
        if (!FOptions.Hosted) {
            QByteArray secret;
            if (!ReadWholeFile(FOptions.PasswordFile, secret)) {
                Log("cannot read the password file " + FOptions.PasswordFile);
                return false;
            }
            // The password is the first line without its line ending, so a file saved by an editor
            // with a final line break still matches.
            const qsizetype eol = secret.indexOf('\n');
            FPassword = (eol >= 0 ? secret.left(eol) : secret);
            if (FPassword.endsWith('\r'))
                FPassword.chop(1);
            if (FPassword.isEmpty()) {
                Log("the password file " + FOptions.PasswordFile + " is empty");
                return false;
            }
        }
        if (!QDir().mkpath(FOptions.AuditDir)) {
            Log("cannot create the audit folder " + FOptions.AuditDir);
            return false;
        }
        // Numbering goes on after the highest stored form, so a restart adds to the folder: with
        // 0001.form and 0007.form the next audit is 0008. A name that does not start with a number
        // counts as 0.
        for (const QString &name : QDir(FOptions.AuditDir).entryList({"*.form"}, QDir::Files))
            FStored = std::max(FStored, name.section('.', 0, 0).toInt());
        return true;
    }

    // The answer to one request whose body has been read; both servers use it.
    void Answer(const httplib::Request &req, const std::string &body, httplib::Response &res)
    {
        if (req.method == "GET" && req.path == "/login.htm") {
            res.set_content("<html><body>kivo-appliance</body></html>", "text/html");
        } else if (req.method == "POST" && req.path == "/audit.htm") {
            if (Authorized(req, res))
                Push(QByteArray::fromStdString(body), res);
        } else if (req.method == "GET" && req.path == "/sync.htm") {
            if (Authorized(req, res))
                Pull(res);
        } else if (req.method == "GET" && req.path == "/kivostate.htm") {
            State(req, res);
        } else {
            // The fault server has no routes of its own, so the unknown paths it receives end
            // here.
            res.status = 404;
            res.set_content("Not Found", "text/plain");
        }
    }

    void Route(httplib::Server &server)
    {
        for (const char *path : {"/login.htm", "/sync.htm", "/kivostate.htm"})
            server.Get(path, [this](const httplib::Request &req, httplib::Response &res) { Answer(req, req.body, res); });
        // Read through a content reader: the library refuses form bodies over 8 KiB
        // when it parses them itself, and a full audit is larger.
        server.Post("/audit.htm", [this](const httplib::Request &req, httplib::Response &res,
                                         const httplib::ContentReader &reader) {
            std::string body;
            // Returning true asks for the next piece; the reader itself returns false when the
            // body did not arrive whole.
            const bool whole = reader([&](const char *data, size_t length) {
                body.append(data, length);
                return true;
            });
            // cut off, over the limit or ended by a stop: never stored, never accepted
            if (!whole) {
                Log(QStringLiteral("refused a push whose body did not arrive whole (%1 bytes read)").arg(body.size()));
                // An error status the library has already set is kept; otherwise the push is a bad
                // request.
                res.status = res.status >= 400 ? res.status : 400;
                res.set_content("result=0", "text/html");
                return;
            }
            Answer(req, body, res);
        });
    }

private:
    // True when the request may go on. Otherwise the 401 answer is already complete in res and the
    // caller must add nothing.
    bool Authorized(const httplib::Request &req, httplib::Response &res) const
    {
        if (FOptions.Hosted)
            return true;
        // the scheme name is case-insensitive (RFC 7235); blanks may follow it
        const QByteArray header = QByteArray::fromStdString(req.get_header_value("Authorization")).trimmed();
        const qsizetype blank = header.indexOf(' ');
        // Compared in encoded form, so nothing the client sent has to be decoded: user "a" with
        // password "b" is expected as "YTpi".
        const QByteArray expected = (FOptions.User.toUtf8() + ':' + FPassword).toBase64();
        const QByteArray given = blank > 0 && header.left(blank).compare("basic", Qt::CaseInsensitive) == 0
                                     ? header.mid(blank + 1).trimmed()
                                     : QByteArray();
        // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths,
        // hence the size check before it.
        if (given.size() == expected.size() && CRYPTO_memcmp(given.constData(), expected.constData(), size_t(given.size())) == 0)
            return true;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"kivo-appliance\"");
        res.set_content("Unauthorized", "text/plain");
        return false;
    }

    // Counts the pushes to walk through the configured answers. With two answers, pushes 1 and 2
    // get the first and the second, and push 3 and later ones get the second again, because the
    // index stops at size - 1.
    QString NextAnswer()
    {
        std::lock_guard lock(FMutex);
        if (FOptions.Answers.isEmpty())
            return QStringLiteral("result=1");
        const QString answer = FOptions.Answers.at(std::min<qsizetype>(FPushes, FOptions.Answers.size() - 1));
        ++FPushes;
        return answer;
    }

    // A push body is a form whose fields are the lines of a sync file, which always
    // has a [Header] section.
    static bool IsSyncFile(const QStringList &lines)
    {
        for (const QString &line : lines)
            if (line.trimmed().compare(QLatin1String("[Header]"), Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }

    // Only a push answered with "result=1" is stored. Any other configured answer is sent back
    // without keeping the audit, and a body that is not a sync file is refused before it uses up
    // one of the answers.
    void Push(const QByteArray &body, httplib::Response &res)
    {
        const QStringList lines = DecodeFormBody(body); // decoded once: checked, then stored
        if (!IsSyncFile(lines)) {
            Log(QStringLiteral("refused a push that is not a sync file (%1 bytes)").arg(body.size()));
            res.set_content("result=0", "text/html");
            return;
        }
        const QString answer = NextAnswer();
        // The answer is sent only after the files are written, so a client told "result=1" can
        // rely on the audit being there; a failed write becomes a 500.
        if (answer == QLatin1String("result=1") && !Store(body, lines)) {
            res.status = 500;
            res.set_content("cannot store the audit", "text/plain");
            return;
        }
        res.set_content(answer.toStdString(), "text/html");
    }

    // An accepted payload as received (.form) and decoded back into its sync file lines.
    bool Store(const QByteArray &body, const QStringList &decoded)
    {
        // Held over both writes and the count, so two pushes at once cannot take the same number.
        // NextAnswer has released the mutex by now, which matters because std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard lock(FMutex);
        // Four digits at least, padded with zeros: 7 gives 0007, 10000 keeps its five digits.
        const QString base = QDir(FOptions.AuditDir).filePath(QStringLiteral("%1").arg(FStored + 1, 4, 10, QChar('0')));
        const QByteArray lines = ToCp1252(decoded.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
        QString error;
        // The .form file comes last because Prepare counts only those: a number whose form was not
        // written is not taken as used after a restart.
        if (!WriteFileAtomically(base + ".talvenor", lines, false, &error)
            || !WriteFileAtomically(base + ".form", body, false, &error)) {
            Log(error);
            return false;
        }
        // Reached only when both files are written; after a failure the next push tries the same
        // number.
        ++FStored;
        Log("stored " + base + ".form");
        return true;
    }

    // False both when no file is configured and when it cannot be read. It is read anew for each
    // request, so a changed file shows up without a restart.
    bool ReadConfiguration(QByteArray &bytes) const
    {
        return !FOptions.ConfigFile.isEmpty() && ReadWholeFile(FOptions.ConfigFile, bytes);
    }

    void Pull(httplib::Response &res) const
    {
        QByteArray config;
        if (!ReadConfiguration(config)) {
            res.status = 404;
            res.set_content("no configuration", "text/plain");
            return;
        }
        res.set_content(config.toStdString(), "text/html");
    }

    void State(const httplib::Request &req, httplib::Response &res)
    {
        // Without a "?" find returns npos, which turns into -1 here and gives an empty query. The
        // query is cut from the raw target, so it is logged still percent-encoded, as the client
        // sent it.
        const qsizetype q = qsizetype(req.target.find('?'));
        const std::string query = q >= 0 ? req.target.substr(size_t(q) + 1) : std::string();
        if (!FOptions.StateLog.isEmpty()) {
            // Keeps the lines of reports that arrive together from mixing in the log. A log that
            // cannot be opened is reported but does not change the answer.
            std::lock_guard lock(FMutex);
            QFile log(FOptions.StateLog);
            if (log.open(QIODevice::Append)) {
                log.write(EscapedControls(QByteArray::fromStdString(query)) + '\n');
            } else {
                Log("cannot write " + FOptions.StateLog);
            }
        }
        QString hash = FOptions.Hash;
        QByteArray config;
        // HashSet decides, not an empty Hash, so an empty hash can be answered too. Without a
        // configuration to hash, the answer is just the line break.
        if (!FOptions.HashSet)
            hash = ReadConfiguration(config) ? QString::fromLatin1(QCryptographicHash::hash(config, QCryptographicHash::Sha1).toHex())
                                             : QString();
        res.set_content((hash + QStringLiteral("\r\n")).toStdString(), "text/html");
    }

    const TApplianceOptions &FOptions;
    QByteArray FPassword;
    std::mutex FMutex;
    // Pushes answered from the configured list so far; it stays 0 when there is no list.
    qsizetype FPushes = 0;
    // Number of the last stored audit, not how many there are.
    int FStored = 0;
};

} // namespace

namespace {

// Fits the cpp-httplib server to the interface the fault server also has, so RunAppliance can bind
// and stop either one in the same way.
class THttpListener : public TListener {
public:
    explicit THttpListener(std::unique_ptr<httplib::Server> server) : FServer(std::move(server)) {}
    int Bind(const std::string &host, int port) override
    {
        // Port 0 lets the system choose. Either way the result is the port in use, or -1 on
        // failure.
        return port == 0 ? FServer->bind_to_any_port(host) : (FServer->bind_to_port(host, port) ? port : -1);
    }
    bool Listen() override { return FServer->listen_after_bind(); }
    void Stop() override { FServer->stop(); }
    bool IsRunning() const override { return FServer->is_running(); }

private:
    std::unique_ptr<httplib::Server> FServer;
};

// Returns null, with the reason logged, when the certificate or key cannot be loaded. The routes
// refer to appliance, which must outlive the listener.
std::unique_ptr<TListener> MakeHttpListener(const TApplianceOptions &options, TAppliance &appliance)
{
    std::unique_ptr<httplib::Server> server;
    if (!options.CertFile.isEmpty()) {
        auto tls = std::make_unique<httplib::SSLServer>(QFile::encodeName(options.CertFile).constData(),
                                                        QFile::encodeName(options.KeyFile).constData());
        if (!tls->is_valid()) {
            Log("cannot load the certificate " + options.CertFile + " with the key " + options.KeyFile);
            return nullptr;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    appliance.Route(*server);
    // A stop waits for idle keep-alive connections; keep that wait short.
    server->set_keep_alive_timeout(1);
    // A full audit's push is far larger than the library's default body limit.
    server->set_payload_max_length(64 * 1024 * 1024);
    return std::make_unique<THttpListener>(std::move(server));
}

} // namespace

int RunAppliance(const TApplianceOptions &options)
{
    // Declared before the server, so it is destroyed after it: the handlers hold references to
    // this object.
    TAppliance appliance(options);
    if (!appliance.Prepare())
        return 1;

    std::unique_ptr<TListener> server;
    if (options.Fault != fkNone)
        server = std::make_unique<TFaultServer>(options, [&](const httplib::Request &req, const std::string &body,
                                                             httplib::Response &res) { appliance.Answer(req, body, res); });
    else
        server = MakeHttpListener(options, appliance);
    if (!server)
        return 1;

    const int port = server->Bind(options.Bind.toStdString(), options.Port);
    // Covers the -1 of a failed bind.
    if (port <= 0) {
        Log(QStringLiteral("cannot listen on %1 port %2").arg(options.Bind).arg(options.Port));
        return 1;
    }
    // Printed once the socket is bound, so a script that started the tool with port 0 can read the
    // real port here. std::endl flushes, as a pipe would otherwise hold the line back; the log
    // goes to standard error and does not mix with it.
    std::cout << port << std::endl;
    Log(QStringLiteral("listening on %1://%2:%3 (%4%5)")
            .arg(options.CertFile.isEmpty() ? "http" : "https", options.Bind)
            .arg(port)
            .arg(options.Hosted ? "hosted-server mode, no authentication" : "appliance mode, user " + options.User,
                 options.Fault != fkNone ? ", with faults" : ""));

    // SIGINT and SIGTERM must already be blocked in this thread, or they would end the process
    // before the waiter could take them.
    const bool clean = tools::ServeUntilStopSignal([&] { return server->Listen(); },
                                                   [&] { return server->IsRunning(); }, [&] { server->Stop(); });
    Log("stopped");
    return clean ? 0 : 1;
}

} // namespace kivo::appliance
