#pragma once
#include <QIcon>
#include <QPixmap>

namespace kivo {
// Registers the images compiled into the static UI library; call once per process.
void InitKivoResources();
// The audit grid's image list (16 x 16): 0 grey ring with a cross, 1 orange ring with a
// cross, 2 incomplete, 3 pass, 4 fail, 5 grey disc with a cross, 6 notes disabled,
// 7 no notes yet, 8 notes assigned.
QPixmap AuditImage(int index, int size = 16);
// The audit list's state icons: 1 pending, 2 restored, 3 backup file.
QPixmap EntryIcon(int index, int size = 16);
QPixmap LogoPixmap(int height);
}
