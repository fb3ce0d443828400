#pragma once
#include "platform/httpclient.h"

#include <QByteArray>
#include <QString>

namespace kivo {

class TIniFile;
class TProgressSink;

// Fetches the appliance's configuration from hostName + "/sync.htm" and merges it into
// the configuration file: the server-owned sections are replaced by the answer's, in
// one locked, atomic rewrite. A failed request, a "result=" answer, an empty answer or
// a status other than 200 leave the file untouched and are reported with the error
// flag. A failure to write the file throws EKivoError (the file is then unchanged).
// True when the answer was merged into the file.
bool PullConfiguration(THttpClient &client, const QString &hostName, TProgressSink &progress,
                       const THttpLimits &limits = PushPullLimits);

// The lines of a pull answer that may enter the configuration: device-owned sections
// ([Sync], [Options], [Audit Headers], [Instance]) and anything before the first
// section header are dropped, so a server can never rewrite the registry, the
// instance pool or the device's settings.
QByteArray ServerOwnedLines(const QByteArray &answer);

// True for a section only the device writes ([Sync], [Options], [Audit Headers],
// [Instance]), named in any case.
bool IsDeviceOwnedSection(const QString &name);

// True when one of the answer's section headers names a server-owned section.
bool HoldsServerOwnedSection(const QByteArray &answer);

// The merge itself: the eight server-owned sections are erased and the answer's
// server-owned lines take their place; device-owned sections stay as they were.
void MergePulledConfiguration(TIniFile &ini, const QByteArray &answer);

// True when [Sync] Hash and [Sync] LatestHash differ (case-sensitive): the appliance's
// configuration changed since the last sync, and the window shows its banner.
bool ConfigurationChanged();

} // namespace kivo
