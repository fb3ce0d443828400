/*
 * Turns the SVG icons built into the program into pixmaps of a requested size. The public
 * functions map an index to an icon name or work out the logo's width, and all of them go through
 * Render, which registers the resources before it loads anything. QPixmap and its cache belong to
 * the GUI thread, and so do these functions.
 */
#include "widgets/kivoimages.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

// Q_INIT_RESOURCE declares a function of the global namespace and does not work inside kivo.
static void InitResourcesOutsideNamespace() { Q_INIT_RESOURCE(kivo); }

namespace kivo {

void InitKivoResources()
{
    static const bool done = (InitResourcesOutsideNamespace(), true);
    (void)done;
}

namespace {
// Rendered from vector art at the screen's pixel ratio, so they stay sharp at any scale;
// kept in the pixmap cache because lists and grids draw the same few icons many times.
QPixmap Render(const QString &path, QSize size)
{
    InitKivoResources();
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // The ratio is part of the key, so a change of screen scale renders anew instead of returning
    // a pixmap of the wrong resolution.
    const QString key = QStringLiteral("kivo|%1|%2x%3|%4").arg(path).arg(size.width()).arg(size.height()).arg(ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    // At ratio 1.5 a 16 by 16 icon is drawn on 24 by 24 real pixels; setDevicePixelRatio
    // afterwards makes it count as 16 by 16 again.
    pixmap = QPixmap(size * ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}
} // namespace

QPixmap AuditImage(int index, int size)
{
    static const char *const names[] = {"ring_cross_grey", "ring_cross_orange", "state_incomplete",
                                        "state_pass", "state_fail", "disc_cross_grey",
                                        "note_disabled", "note_none", "note_assigned"};
    // The bounds follow the nine names above and have to change with them; other indexes give a
    // null pixmap.
    if (index < 0 || index > 8)
        return QPixmap();
    return Render(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(names[index])), QSize(size, size));
}

QPixmap EntryIcon(int index, int size)
{
    static const char *const names[] = {"pending", "restored", "backup"};
    // Indexes count from 1 here, so 1 is "pending" and 0 has no icon.
    if (index < 1 || index > 3)
        return QPixmap();
    return Render(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(names[index - 1])), QSize(size, size));
}

QPixmap LogoPixmap(int height)
{
    // Multiplying first keeps the 160 to 48 proportion in whole numbers: height 20 gives 3200 / 48
    // = 66, while 160 / 48 alone would be cut to 3 and give 60.
    return Render(QStringLiteral(":/icons/logo.svg"), QSize(height * 160 / 48, height));
}

} // namespace kivo
