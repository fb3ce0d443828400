// What kivo-server does with each pushed body: the form body decoded back to the
// payload's lines, the lines read into an audit (every field checked, the rows' times
// solved back), and the whole push as the device protocol handles it (credentials
// from the cache, the gate, decode, parse, the durable transaction on SQLite), without
// the network. A full demonstration audit with a log of 160 entries, as a device sends it.
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "server/deviceprotocol.h"
#include "server/passwords.h"
#include "server/serverauth.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "sync/syncprotocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <memory>
#include <stdexcept>

using namespace kivo;

namespace {

constexpr int PushCount = 100;

struct TBody {
    QByteArray Form;
    std::vector<QByteArray> Pushes; // the same audit under PushCount session names
    TReferenceData Reference;
};

const TBody &Body()
{
    static const TBody body = [] {
        TBody b;
        for (int i = 1; i <= 15; ++i)
            b.Reference.HCPTypes << QStringLiteral("%1=HCP type %1").arg(i);
        QTemporaryDir dir;
        const QString old = QDir::currentPath();
        QDir::setCurrent(dir.path());
        TAuditObj audit(b.Reference);
        audit.SetFileName("H0711-L15A093012-1");
        audit.SetAuditor(711);
        audit.SetPatientCareArea(268);
        audit.SetFacilityName("Hospital A");
        audit.SetPatientCareName("3 West");
        audit.SetDate(46371);
        audit.SetTime(0.4);
        AutoFill(audit, 7);
        for (int i = 0; i < 160; ++i)
            audit.AddTransaction(i % 16 + 1, i / 16 + 1, aaRub, "1");
        QFile file(ConvertAuditToSync(audit, b.Reference, smTalvenor, QString(), mfTalvenor));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("no sync file");
        const QString text = FromCp1252(file.readAll());
        b.Form = EncodeFormBody(text);
        for (int i = 0; i < PushCount; ++i)
            b.Pushes.push_back(EncodeFormBody(QString(text).replace("H0711-L15A093012-1", QStringLiteral("H0711-L15A0930%1-1").arg(i, 2, 10, QChar('0')))));
        QDir::setCurrent(old);
        return b;
    }();
    return body;
}

void BM_DecodeFormBody(benchmark::State &state)
{
    const TBody &b = Body();
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeFormBody(b.Form));
    state.SetBytesProcessed(state.iterations() * b.Form.size());
}
BENCHMARK(BM_DecodeFormBody)->Unit(benchmark::kMicrosecond);

void BM_ParsePushedPayload(benchmark::State &state)
{
    const TBody &b = Body();
    const QStringList lines = DecodeFormBody(b.Form);
    for (auto _ : state) {
        const TParsedSyncPayload parsed = server::ParsePushedPayload(lines, b.Reference);
        if (!parsed.Loaded)
            state.SkipWithError(parsed.Error.toStdString().c_str());
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParsePushedPayload)->Unit(benchmark::kMicrosecond);

// PushCount pushes into a fresh SQLite store, as the device protocol handles them.
void BM_HandlePushes(benchmark::State &state)
{
    using namespace kivo::server;
    const TBody &b = Body();
    QString reference = "[Auditors]\r\n711=rtolver\r\n[PCA]\r\n268=Hospital A|3 West\r\n[HCP Types]\r\n";
    for (const QString &type : b.Reference.HCPTypes)
        reference += type + "\r\n";
    const QByteArray hash = HashPassword("bench password").toUtf8();
    httplib::Request request;
    request.method = "POST";
    request.path = "/audit.htm";
    request.remote_addr = "10.0.0.5";
    request.set_header("Authorization", "Basic " + QByteArray("rtolver:bench password").toBase64().toStdString());
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        QString error;
        std::unique_ptr<TServerStore> store = TServerStore::Open(dir.path(), QString(), &error);
        if (!store || !store->ImportReference(reference, "bench", &error)
            || !store->AddUser({"rtolver", TRole::Auditor, QString::fromUtf8(hash), false, QDateTime::currentDateTimeUtc()},
                               "bench", &error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        TAuthenticator auth(*store);
        TDeviceProtocol protocol(*store, auth, TDeviceProtocolOptions{});
        auth.Basic(request, {TRole::Auditor}); // the password checked once, as by the first push of a sync
        state.ResumeTiming();
        for (const QByteArray &push : b.Pushes) {
            httplib::Response response;
            protocol.Handle(request, push, response);
            if (response.body != "result=1") {
                state.SkipWithError(("the push was answered " + response.body).c_str());
                return;
            }
        }
    }
    state.counters["pushes"] = PushCount;
}
BENCHMARK(BM_HandlePushes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
