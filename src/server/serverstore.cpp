#include "serverstore.h"

namespace kivo::server {

namespace {
constexpr const char *RoleNames[] = {"auditor", "viewer", "admin"};
constexpr const char *GroupNames[] = {"facility", "pca", "hcp", "moment", "observer", "week", "month"};
} // namespace

QString RoleName(TRole role) { return QString::fromLatin1(RoleNames[int(role)]); }

std::optional<TRole> RoleFromName(const QString &name)
{
    for (int i = 0; i < int(std::size(RoleNames)); ++i)
        if (name == QLatin1String(RoleNames[i]))
            return TRole(i);
    return std::nullopt;
}

std::optional<TGroup> GroupFromName(const QString &name)
{
    for (int i = 0; i < int(std::size(GroupNames)); ++i)
        if (name == QLatin1String(GroupNames[i]))
            return TGroup(i);
    return std::nullopt;
}

} // namespace kivo::server
