// What kivo-server does with each pushed body before it stores it: the form body
// decoded back to the payload's lines, and the lines read into an audit (every field
// checked, the rows' times solved back). A full demonstration audit with a log of
// 160 entries, as a device sends it.
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "server/deviceprotocol.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "sync/syncprotocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <stdexcept>

using namespace kivo;

namespace {

struct TBody {
    QByteArray Form;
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
        b.Form = EncodeFormBody(FromCp1252(file.readAll()));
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

} // namespace

BENCHMARK_MAIN();
