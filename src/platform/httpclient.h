#pragma once
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace kivo {

// Time limits of one request, in milliseconds. Every request runs on a thread that
// someone waits for (the UI thread, or the reporter at shut-down), so nothing may hang.
struct THttpLimits {
    int ConnectMs = 10000;
    int TotalMs = 60000;
};

inline constexpr THttpLimits PushPullLimits{10000, 60000};
inline constexpr THttpLimits ProbeLimits{10000, 10000};
inline constexpr THttpLimits ReportLimits{10000, 20000};

// Answers larger than this are cut off and count as failed.
inline constexpr qsizetype MaxAnswerBytes = 16 * 1024 * 1024;

// The extra CA file of the deployment settings (empty: none).
QString DeploymentExtraCAFile();

// The outcome of one request. Ok is false for a transport error, for a status of 300
// or more (redirects are never followed) and for an oversized answer; ErrorText then
// says why: "Host not found ..." for a name that does not resolve, the status line
// for an HTTP error status, a short description otherwise.
struct THttpResult {
    bool Ok = false;
    QString ErrorText;
    int StatusCode = 0;   // 0 when no answer came
    QString StatusLine;   // "HTTP/1.1 200 OK"; empty when no answer came
    QByteArray Body;
};

// One HTTP(S) client over libcurl. Requests block the calling thread. Cookies set by a
// server are kept in memory for the client's life; connections are reused between GETs.
// TLS is verified against the system's certificate store, plus one optional extra CA
// file (an appliance with an in-house CA).
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient &) = delete;
    THttpClient &operator=(const THttpClient &) = delete;

    // Empty: no User-Agent header at all.
    void SetUserAgent(const QString &userAgent) { FUserAgent = userAgent; }
    void SetBasicAuthentication(bool on, const QString &userName = QString(), const QString &password = QString());
    // Extra trusted CA certificate (PEM); empty: the system store only. Defaults to
    // the deployment setting.
    void SetExtraCAFile(const QString &fileName) { FExtraCAFile = fileName; }
    const QString &ExtraCAFile() const { return FExtraCAFile; }
    // Called on the requesting thread each time a new connection to the server is
    // made (after TLS, before the request goes out), with the host name.
    void SetOnConnected(std::function<void(const QString &host)> handler) { FOnConnected = std::move(handler); }
    // A request in flight ends within about a second once the flag turns true.
    void SetAbortFlag(const std::atomic<bool> *flag) { FAbort = flag; }

    THttpResult Get(const QString &url, const THttpLimits &limits = PushPullLimits);
    // Form POST as HTTP/1.0 on a fresh connection: any connection still open from an
    // earlier request is closed first, and this one is not kept.
    THttpResult PostForm(const QString &url, const QByteArray &formBody, const THttpLimits &limits = PushPullLimits);

private:
    struct TImpl;
    THttpResult Perform(const QString &url, const QByteArray *postBody, const THttpLimits &limits);

    std::unique_ptr<TImpl> FImpl;
    QString FUserAgent;
    bool FBasicAuth = false;
    QString FUserName;
    QString FPassword;
    QString FExtraCAFile;
    std::function<void(const QString &)> FOnConnected;
    const std::atomic<bool> *FAbort = nullptr;
};

} // namespace kivo
