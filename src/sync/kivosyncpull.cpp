#include "sync/kivosyncpull.h"

#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "platform/inifile.h"
#include "platform/progress.h"
#include "sync/macunit.h"
#include "sync/syncprotocol.h"

#include <QList>

namespace kivo {

namespace {

// Erased by a pull, in this order.
const QList<QString> &ServerOwnedSections()
{
    static const QList<QString> sections = {cfg::Appliance, cfg::AuditConfiguration, cfg::PCA,   cfg::Auditors,
                                            cfg::HCPTypes,  cfg::Moments,            cfg::Notes, cfg::Benchmarks};
    return sections;
}
const QList<QString> &DeviceOwnedSections()
{
    static const QList<QString> sections = {cfg::Sync, cfg::Options, cfg::AuditHeaders, cfg::Instance};
    return sections;
}

// True when the header opens one of the sections, named as the reader names them.
bool OpensOneOf(QByteArrayView header, const QList<QString> &sections)
{
    const QString name = IniHeaderName(header);
    for (const QString &section : sections)
        if (SameIniName(name, section))
            return true;
    return false;
}

// The filtered lines; serverSections tells whether one of them opens a server-owned section.
QByteArray FilterAnswer(const QByteArray &answer, bool *serverSections)
{
    QByteArray text = answer;
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    QByteArray kept;
    kept.reserve(text.size());
    bool keep = false; // nothing before the first header
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            keep = !OpensOneOf(trimmed, DeviceOwnedSections());
            if (serverSections && OpensOneOf(trimmed, ServerOwnedSections()))
                *serverSections = true;
        }
        if (keep) {
            kept += line;
            kept += '\n';
        }
    }
    return kept;
}

} // namespace

bool IsDeviceOwnedSection(const QString &name)
{
    for (const QString &section : DeviceOwnedSections())
        if (SameIniName(name.trimmed(), section))
            return true;
    return false;
}

QByteArray ServerOwnedLines(const QByteArray &answer)
{
    return FilterAnswer(answer, nullptr);
}

bool HoldsServerOwnedSection(const QByteArray &answer)
{
    bool found = false;
    FilterAnswer(answer, &found);
    return found;
}

void MergePulledConfiguration(TIniFile &ini, const QByteArray &answer)
{
    const QByteArray lines = ServerOwnedLines(answer);
    for (const QString &section : ServerOwnedSections())
        ini.EraseSection(section);
    ini.MergeText(lines);
}

bool PullConfiguration(THttpClient &client, const QString &hostName, TProgressSink &progress, const THttpLimits &limits)
{
    progress.UpdateProgress(QStringLiteral("Updating kivo Parameters"), 50, 100, false);
    const THttpResult result = client.Get(SyncUrl(hostName, GetMacAddress(), GetIP()), limits);
    // Pulled only after every push went through: the audits are on the server, which
    // has simply been given no reference data yet. Nothing failed on this side.
    if (result.StatusCode == 404) {
        progress.UpdateProgress(QStringLiteral("The audits were sent. The server has no configuration to give yet: "
                                               "ask its administrator to load the facilities, units and observers."),
                                100, 100, false);
        return false;
    }
    QByteArray answer;
    if (result.Ok)
        answer = result.Body;
    else
        HandleExceptions(result, progress);

    // An empty body has no lines; any other has at least one.
    if (answer.isEmpty() || result.StatusCode != 200) {
        progress.UpdateProgress(QStringLiteral("%1 (%2)").arg(result.StatusLine).arg(result.StatusCode), 60, 100, true);
        return false;
    }
    if (answer.startsWith("result=")) {
        progress.UpdateProgress(GetSyncResultMessage(QStringLiteral("kivo"), FirstLine(answer)), 100, 100, true);
        return false;
    }
    // A proxy's page or a server that sent only device sections would erase every
    // facility and observer and leave nothing in their place.
    if (!HoldsServerOwnedSection(answer)) {
        progress.UpdateProgress(QStringLiteral("No configuration in the answer: ") + FirstLine(answer).left(80), 60, 100, true);
        return false;
    }
    progress.UpdateProgress(QStringLiteral("Cleaning up Configuration File"), 60, 100, false);
    progress.UpdateProgress(QStringLiteral("Updating kivo Configuration File"), 70, 100, false);
    progress.UpdateProgress(QStringLiteral("Saving Sync File"), 80, 100, false);
    // One locked rewrite: a crash or a full disk leaves the old configuration whole
    // rather than one with its server sections already erased.
    UpdateConfig([&](TIniFile &ini) { MergePulledConfiguration(ini, answer); });
    progress.UpdateProgress(QStringLiteral("Sync Complete"), 90, 100, false);
    return true;
}

bool ConfigurationChanged()
{
    const TIniFile ini = ReadConfig();
    return ini.ReadString(cfg::Sync, cfg::Hash, QString()) != ini.ReadString(cfg::Sync, cfg::LatestHash, QString());
}

} // namespace kivo
