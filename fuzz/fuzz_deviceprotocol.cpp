// Any bytes as a device's request. The first byte picks what they are: the query of a
// state report or a pull (parsed, then answered against the store, which caps the new
// devices one address adds), a push body (decoded, parsed and stored), or an
// Authorization header. Every answer is one a device can read; an audit answered
// result=1 is in the store.
#include "server/deviceprotocol.h"
#include "server/passwords.h"
#include "server/serverauth.h"
#include "server/serverstore.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <memory>

using namespace kivo::server;

namespace {

const char *const User = "fuzz";
const char *const Password = "fuzz password";

struct TTarget {
    explicit TTarget(const QString &folder) : Dir(folder.isEmpty() ? QDir::tempPath() + "/kivo-fuzz-XXXXXX" : folder) {}
    QTemporaryDir Dir;
    std::unique_ptr<TServerStore> Store;
    std::unique_ptr<TAuthenticator> Auth;
    std::unique_ptr<TDeviceProtocol> Protocol;
    std::string Authorization;
};

TTarget &Target()
{
    // destroyed at exit, which removes the folder
    static const std::unique_ptr<TTarget> target = [] {
        // in memory where there is a tmpfs: every push is a transaction with its fsync
        auto t = std::make_unique<TTarget>(QDir("/dev/shm").exists() ? "/dev/shm/kivo-fuzz-XXXXXX" : QString());
        QString error;
        t->Store = TServerStore::Open(t->Dir.path(), QString(), &error);
        if (!t->Store)
            std::abort();
        // reference data like the demonstration's, which the seed pushes come from
        const char *const reference = "[Audit Configuration]\r\nPages=3\r\nMomentMethod=0\r\n"
                                      "[PCA]\r\n268=Hospital A|3 West\r\n269=Hospital A|11 East\r\n"
                                      "[Auditors]\r\n711=rtolver\r\n709=sdanvik\r\n"
                                      "[HCP Types]\r\n1=Physician\r\n2=Nurse\r\n8=Physiotherapist\r\n"
                                      "9=Environmental Services Worker\r\n"
                                      "[Notes]\r\n8=On Precautions\r\n9=User Interaction\r\n"
                                      "[BENCHMARKS]\r\n268=75\r\n";
        if (!t->Store->ImportReference(QString::fromLatin1(reference), "fuzz", &error)
            || !t->Store->AddUser({User, TRole::Auditor, HashPassword(Password), false, QDateTime::currentDateTimeUtc()},
                                  "fuzz", &error))
            std::abort();
        t->Auth = std::make_unique<TAuthenticator>(*t->Store);
        t->Protocol = std::make_unique<TDeviceProtocol>(*t->Store, *t->Auth, TDeviceProtocolOptions{});
        t->Authorization = "Basic " + QByteArray(QByteArray(User) + ':' + Password).toBase64().toStdString();
        return t;
    }();
    return *target;
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

httplib::Response Answer(const char *method, const std::string &path, const std::string &query, const QByteArray &body)
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.target = path + query;
    request.remote_addr = "127.0.0.1";
    request.set_header("Authorization", Target().Authorization);
    if (request.method == "POST")
        request.set_header("Content-Type", "application/x-www-form-urlencoded"); // as a device posts
    httplib::Response response;
    response.status = 200;
    Target().Protocol->Handle(request, body, response);
    return response;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // the server logs each refused push on standard error; libFuzzer keeps its own
    // output and the sanitizers' reports apart from that
    static std::vector<char *> arguments(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    arguments.push_back(quiet);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: { // a state report: the parsed query, then its answer (the configuration hash)
        const QStringList keys = {"mac", "device", "ip", "audits", "lastauditorid", "lastpcaid", "version"};
        for (const QString &key : DeviceQuery("/kivostate.htm?" + rest, keys).keys())
            Check(keys.contains(key));
        const httplib::Response response = Answer("GET", "/kivostate.htm", "?" + rest, {});
        // the hash, or, for a new device past the cap of one address, a refusal
        Check((response.status == 200 && response.body.size() >= 2
               && response.body.compare(response.body.size() - 2, 2, "\r\n") == 0)
              || (response.status == 429 && response.body == "too many new devices from this address"));
        break;
    }
    case 1: { // a pull: the reference data, whatever the query says
        const httplib::Response response = Answer("GET", "/sync.htm", "?" + rest, {});
        Check(response.status == 200 && response.body.find("[PCA]") != std::string::npos);
        break;
    }
    case 2: { // a push: refused with result=0, or stored and then found
        QString error;
        const std::optional<qint64> before = Target().Store->CountAudits({}, &error);
        const httplib::Response response = Answer("POST", "/audit.htm", "", QByteArray::fromStdString(rest));
        Check(before && response.status == 200 && (response.body == "result=0" || response.body == "result=1"));
        if (response.body == "result=1") {
            const std::optional<std::vector<TStoredAudit>> newest = Target().Store->ListAudits({}, 0, 1, &error);
            Check(newest && !newest->empty());
        }
        break;
    }
    default: { // an Authorization header: what it yields, written again, reads the same
        const auto credentials = BasicCredentials(rest);
        if (credentials) {
            Check(!credentials->first.isEmpty() && !credentials->first.contains(':'));
            const QByteArray again = credentials->first.toUtf8() + ':' + credentials->second;
            const auto reread = BasicCredentials("Basic " + again.toBase64().toStdString());
            Check(reread && reread->first == credentials->first && reread->second == credentials->second);
        }
        break;
    }
    }
    return 0;
}
