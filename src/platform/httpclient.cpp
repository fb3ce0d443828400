#include "platform/httpclient.h"

#include "deployment.h"

#include <QUrl>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kivo {

namespace {

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Servers may leave out the reason phrase; the status line then gets the usual one.
QString WithReasonPhrase(const QString &statusLine, int code)
{
    const QStringList parts = statusLine.split(' ', Qt::SkipEmptyParts);
    if (parts.size() > 2)
        return statusLine;
    static const struct {
        int Code;
        const char *Phrase;
    } phrases[] = {{301, "Moved Permanently"}, {302, "Found"},        {303, "See Other"},
                   {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
                   {401, "Unauthorized"},      {403, "Forbidden"},    {404, "Not Found"},
                   {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
    QString line = parts.isEmpty() ? QStringLiteral("HTTP/1.1 %1").arg(code) : parts.join(' ');
    for (const auto &p : phrases)
        if (p.Code == code)
            return line + ' ' + QLatin1String(p.Phrase);
    return line;
}

} // namespace

struct THttpClient::TImpl {
    CURLSH *Share = nullptr;
    // Requests run on this multi handle (it also keeps the open connections), so the
    // abort flag is seen within one short wait instead of curl's one-second idle tick.
    CURLM *Multi = nullptr;
    CURL *Easy = nullptr;
    // A GET may leave a keep-alive connection in the handle's cache.
    bool ConnectionMayBeOpen = false;

    // per request
    QByteArray Body;
    QString StatusLine;
    bool Overflow = false;
    bool NewSocket = false;
    QString Host;
    const std::atomic<bool> *Abort = nullptr;
    const std::function<void(const QString &)> *OnConnected = nullptr;
    QByteArray ExtraCAFile;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    TImpl()
    {
        GlobalInit();
        // Cookies and TLS sessions live in the share, so the easy handle can be
        // replaced (which closes its connections) without losing them.
        Share = curl_share_init();
        curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        NewHandle();
    }
    ~TImpl()
    {
        curl_easy_cleanup(Easy);
        curl_multi_cleanup(Multi);
        curl_share_cleanup(Share);
    }
    void CloseConnections()
    {
        curl_easy_cleanup(Easy);
        curl_multi_cleanup(Multi);
        NewHandle();
        ConnectionMayBeOpen = false;
    }
    // What every request of the handle shares. The rest is set per request, each
    // option every time, since the handle keeps whatever was set last. (No
    // curl_easy_reset: with a cookie file name set it loses a list node per call.)
    void NewHandle()
    {
        Multi = curl_multi_init();
        Easy = curl_easy_init();
        CURL *h = Easy;
        // A configured address must not reach files or other protocols.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, Share);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, ""); // cookie engine on, nothing read from disk
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ErrorBuffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TImpl::OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TImpl::OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &TImpl::OnSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TImpl::OnPrereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }

    // curl_easy_perform on our multi handle, ending early once the abort flag is set.
    CURLcode Run()
    {
        constexpr int AbortCheckMs = 50;
        if (curl_multi_add_handle(Multi, Easy) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode rc = CURLE_OK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(Multi, &running) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg *msg = curl_multi_info_read(Multi, &left))
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == Easy)
                        rc = msg->data.result;
                break;
            }
            if (Abort && Abort->load()) {
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(Multi, nullptr, 0, AbortCheckMs, nullptr);
        }
        curl_multi_remove_handle(Multi, Easy); // an unfinished transfer's connection is closed
        return rc;
    }

    static size_t OnWrite(char *data, size_t size, size_t count, void *user)
    {
        auto *self = static_cast<TImpl *>(user);
        const qsizetype n = qsizetype(size * count);
        const qsizetype room = MaxAnswerBytes - self->Body.size();
        if (n > room) {
            self->Body.append(data, room);
            self->Overflow = true;
            return 0; // ends the transfer with a write error
        }
        self->Body.append(data, n);
        return size_t(n);
    }
    static size_t OnHeader(char *data, size_t size, size_t count, void *user)
    {
        auto *self = static_cast<TImpl *>(user);
        const QByteArray line(data, qsizetype(size * count));
        // The last status line wins: "100 Continue" precedes the real answer.
        if (line.startsWith("HTTP/"))
            self->StatusLine = QString::fromLatin1(line.trimmed());
        return size * count;
    }
    static int OnProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        const auto *self = static_cast<TImpl *>(user);
        return self->Abort && self->Abort->load() ? 1 : 0;
    }
    static int OnSocket(void *user, curl_socket_t, curlsocktype purpose)
    {
        if (purpose == CURLSOCKTYPE_IPCXN)
            static_cast<TImpl *>(user)->NewSocket = true;
        return CURL_SOCKOPT_OK;
    }
    // Runs once the connection (and TLS) is up, right before the request is sent.
    static int OnPrereq(void *user, char *, char *, int, int)
    {
        auto *self = static_cast<TImpl *>(user);
        if (self->NewSocket) {
            self->NewSocket = false;
            if (self->OnConnected && *self->OnConnected)
                (*self->OnConnected)(self->Host);
        }
        return CURL_PREREQFUNC_OK;
    }
    static CURLcode OnSslContext(CURL *, void *sslContext, void *user)
    {
        const auto *self = static_cast<TImpl *>(user);
        X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
        if (!store || X509_STORE_load_file(store, self->ExtraCAFile.constData()) != 1)
            return CURLE_SSL_CACERT_BADFILE;
        return CURLE_OK;
    }
};

QString DeploymentExtraCAFile()
{
    return QString::fromUtf8(deployment::ExtraCAFile);
}

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()), FExtraCAFile(DeploymentExtraCAFile()) {}

THttpClient::~THttpClient() = default;

void THttpClient::SetBasicAuthentication(bool on, const QString &userName, const QString &password)
{
    FBasicAuth = on;
    FUserName = userName;
    FPassword = password;
}

THttpResult THttpClient::Get(const QString &url, const THttpLimits &limits)
{
    return Perform(url, nullptr, limits);
}

THttpResult THttpClient::PostForm(const QString &url, const QByteArray &formBody, const THttpLimits &limits)
{
    if (FImpl->ConnectionMayBeOpen)
        FImpl->CloseConnections();
    return Perform(url, &formBody, limits);
}

THttpResult THttpClient::Perform(const QString &url, const QByteArray *postBody, const THttpLimits &limits)
{
    TImpl &d = *FImpl;
    CURL *h = d.Easy;
    d.Body.clear();
    d.StatusLine.clear();
    d.Overflow = false;
    d.NewSocket = false;
    d.Host = QUrl(url).host();
    d.Abort = FAbort;
    d.OnConnected = &FOnConnected;
    d.ErrorBuffer[0] = 0;

    const QByteArray urlBytes = url.toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(limits.ConnectMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(limits.TotalMs));
    const QByteArray userAgent = FUserAgent.toUtf8();
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.isEmpty() ? nullptr : userAgent.constData());
    const QByteArray user = FUserName.toUtf8();
    const QByteArray password = FPassword.toUtf8();
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, FBasicAuth ? user.constData() : nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, FBasicAuth ? password.constData() : nullptr);
    d.ExtraCAFile = FExtraCAFile.toLocal8Bit();
    const bool extraCA = !d.ExtraCAFile.isEmpty();
    // The extra CA joins the system store in each new TLS context; a cached store
    // would not see it.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, extraCA ? 0L : 86400L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, extraCA ? &TImpl::OnSslContext : nullptr);
    if (postBody) {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->constData());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = d.Run();
    d.ConnectionMayBeOpen = !postBody;

    THttpResult result;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.StatusCode = int(code);
    result.StatusLine = d.StatusLine;
    result.Body = std::move(d.Body);
    d.Body = QByteArray();
    if (d.Overflow) {
        result.ErrorText = QStringLiteral("Answer larger than %1 MiB, cut off").arg(MaxAnswerBytes / (1024 * 1024));
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
        result.ErrorText = QStringLiteral("Host not found: %1").arg(d.Host);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        result.ErrorText = QStringLiteral("Request cancelled");
    } else if (rc != CURLE_OK) {
        result.ErrorText = d.ErrorBuffer[0] ? QString::fromLocal8Bit(d.ErrorBuffer) : QString::fromLatin1(curl_easy_strerror(rc));
    } else if (code >= 300) {
        result.StatusLine = WithReasonPhrase(d.StatusLine, int(code));
        result.ErrorText = result.StatusLine;
    } else {
        result.Ok = true;
    }
    return result;
}

} // namespace kivo
