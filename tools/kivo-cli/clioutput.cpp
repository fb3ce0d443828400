#include "clioutput.h"
#include "clicommand.h"
#include "foundation/kivogetvariableunit.h"
#include "storage/kivoauditfile.h"

#include <QDir>
#include <QFileInfo>

namespace kivo::cli {

namespace {

// The file a write to path would replace, with every link and ".." resolved; the
// file itself need not exist, its folder must.
QString ResolvedTarget(const QString &path)
{
    QFileInfo info(path);
    // a chain of links, a dangling one included, ends at the file that gets written
    for (int hops = 0; info.isSymLink() && hops < 40; ++hops)
        info = QFileInfo(info.absoluteDir(), info.symLinkTarget());
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = info.absoluteDir().canonicalPath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(folder).filePath(info.fileName());
}

bool SameFile(const QString &resolved, const QString &name)
{
    return resolved.compare(ResolvedTarget(name), Qt::CaseSensitive) == 0;
}

} // namespace

void CheckOutputTarget(const QString &path, bool force)
{
    const QString target = ResolvedTarget(path);
    const QString config = GetVariable(vtConfigurationFile);
    bool kept = SameFile(target, config) || SameFile(target, config + QStringLiteral(".lock"));
    const QFileInfo targetInfo(target);
    if (!kept && targetInfo.absolutePath() == QDir::current().canonicalPath()) {
        for (const char *ext : {KIVOEXT, AUTOSAVEEXT, BACKUPEXT})
            kept = kept || targetInfo.fileName().endsWith(QLatin1String(ext), Qt::CaseInsensitive);
    }
    for (const auto &entry : RegisteredAudits())
        kept = kept || SameFile(target, entry.second);
    if (kept)
        BadInput(path + ": the configuration or an audit file of the working folder is never written over");
    if (!force && (QFileInfo::exists(path) || QFileInfo(path).isSymLink()))
        BadInput(path + ": the file exists (--force replaces it)");
}

} // namespace kivo::cli
