// kivo-crashwriter DIR FIRST [LAST]: saves settings and audits in numbered cycles in
// the working folder DIR, for a test that kills it at random moments. Before and
// after each cycle it appends "begin c" / "end c" to DIR/journal, so the test knows
// which values every key and audit may hold. Without LAST it runs until killed.
#include "crashcycle.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

using namespace kivo;
using namespace kivo::crash;

namespace {

int Journal = -1;

// A plain append: the kernel keeps it whatever happens to this process.
void Note(const char *what, int cycle)
{
    const QByteArray line = QByteArray(what) + ' ' + QByteArray::number(cycle) + '\n';
    if (::write(Journal, line.constData(), size_t(line.size())) != line.size())
        std::exit(3);
}

void SaveNew(const QString &session, int cycle, const QString &ext)
{
    TAuditObj audit;
    audit.SetFileName(session);
    FillAudit(audit, cycle);
    SaveAudit(audit, ext);
}

void Cycle(int cycle)
{
    CycleSettings(cycle).SaveHost();
    UpdateConfig([cycle](TIniFile &ini) {
        for (int k = 1; k <= CounterKeys; ++k)
            ini.WriteInteger(CounterSection, CounterKey(k), cycle);
    });
    for (const QString &session : KeptSessions) {
        // a kill between a delete and its recovery leaves only the backup
        if (!QFile::exists(session + KIVOEXT))
            TAuditRegistry::RecoverAuditBySessionName(session);
        SaveNew(session, cycle, QLatin1String(KIVOEXT));
    }
    const QString moved = KeptSessions[cycle % KeptSessions.size()];
    TAuditRegistry::DeleteAuditBySessionName(moved);
    TAuditRegistry::RecoverAuditBySessionName(moved);

    // A new audit ends the way the audit window ends one: its autosave copy, the
    // saved and registered audit, then the autosave copy goes.
    {
        TAuditObj audit;
        audit.SetFileName(NewSession(cycle));
        FillAudit(audit, cycle);
        SaveAudit(audit, QLatin1String(AUTOSAVEEXT));
        SaveAudit(audit, QLatin1String(KIVOEXT));
        DeleteAudit(audit, QLatin1String(AUTOSAVEEXT));
    }
    TAuditRegistry::DeleteAuditBySessionName(NewSession(cycle - 1));
    TAuditRegistry::CleanupOldBackupFiles(KeepBackups);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kivo-crashwriter DIR FIRST [LAST]\n");
        return 2;
    }
    if (!QDir::setCurrent(QString::fromLocal8Bit(argv[1])))
        return 2;
    const int first = std::atoi(argv[2]);
    const int last = argc > 3 ? std::atoi(argv[3]) : -1;
    Journal = ::open("journal", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (Journal < 0)
        return 2;
    try {
        for (int cycle = first; last < 0 || cycle <= last; ++cycle) {
            Note("begin", cycle);
            Cycle(cycle);
            Note("end", cycle);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kivo-crashwriter: %s\n", e.what());
        return 1;
    }
    return 0;
}
