/*
 * Fits dialogs to the screen they open on and makes check boxes usable by finger. ScrollableBody
 * wraps a dialog's content in a frameless scroll area and leaves the sizing to
 * ResizeScrollableBody, which finds that scroll area again by its object name, gives the content
 * its full design size and caps the dialog at what AvailableScreenArea allows. The check box
 * follows a press from down to release and gives it up once the pointer has travelled too far.
 */
#include "widgets/screenfit.h"

#include "foundation/kivosettings.h"
#include "platform/configfile.h"

#include <QApplication>
#include <QDialog>
#include <QInputDevice>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStyleHints>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Empty until a test sets it, and an empty rectangle means the real screen is asked.
QRect TestScreenArea;

// Room a window manager's frame and title bar take around a dialog.
constexpr int FrameAllowance = 40;

QScrollArea *BodyScroller(QDialog *dialog)
{
    // Only direct children count, so a scroll area of the same name deeper in the content is never
    // taken for the dialog's own.
    return dialog->findChild<QScrollArea *>(QStringLiteral("dialogbody"), Qt::FindDirectChildrenOnly);
}

} // namespace

QRect AvailableScreenArea(const QWidget *widget)
{
    if (!TestScreenArea.isEmpty())
        return TestScreenArea;
    QScreen *screen = widget && widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 600);
}

void SetScreenAreaForTesting(const QRect &area) { TestScreenArea = area; }

bool TouchScreenPresent()
{
    for (const QInputDevice *device : QInputDevice::devices())
        if (device->type() == QInputDevice::DeviceType::TouchScreen)
            return true;
    return false;
}

bool UseTouchLayout()
{
    QString setting;
    try {
        setting = ReadConfig().ReadString(cfg::Options, cfg::TouchLayout, QString()).trimmed().toLower();
    } catch (const std::exception &) {
        // An unreadable file is reported where it matters; the layout just follows the screen.
    }
    if (setting == QLatin1String("on"))
        return true;
    if (setting == QLatin1String("off"))
        return false;
    // Any other text, or none after a failed read, leaves the choice to the hardware.
    return TouchScreenPresent();
}

QWidget *ScrollableBody(QDialog *dialog, QSize size)
{
    auto *scroller = new QScrollArea(dialog);
    scroller->setObjectName(QStringLiteral("dialogbody"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(false);
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("dialogcontent"));
    scroller->setWidget(body);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroller);
    // The scroll area needs its name, parent and content by now, because the sizing looks it up
    // through the dialog.
    ResizeScrollableBody(dialog, size);
    return body;
}

void ResizeScrollableBody(QDialog *dialog, QSize size)
{
    QScrollArea *scroller = BodyScroller(dialog);
    if (!scroller)
        return;
    scroller->widget()->setFixedSize(size);
    const QRect area = AvailableScreenArea(dialog->parentWidget() ? dialog->parentWidget() : dialog);
    // On a 1024x600 area this leaves 560 of height and, below, 1008 of width.
    const int room = qMax(200, area.height() - FrameAllowance);
    const int wide = qMax(200, area.width() - 16);
    QSize shown = size;
    // A scroll bar in one direction takes room from the other.
    const int bar = dialog->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    if (shown.height() > room)
        shown = QSize(shown.width() + bar, room);
    // Checked after the vertical bar was added, which can itself make the dialog too wide: with a
    // 16 pixel bar, 1000x700 becomes 1016x560 and then 1008x560.
    if (shown.width() > wide)
        shown = QSize(wide, qMin(shown.height() + bar, room));
    dialog->setFixedSize(shown);
}

bool TTouchCheckBox::hitButton(const QPoint &pos) const { return rect().contains(pos); }

void TTouchCheckBox::mousePressEvent(QMouseEvent *event)
{
    // Global coordinates keep the distance right when the grid scrolls under the finger.
    FPressedAt = event->globalPosition().toPoint();
    FDragged = false;
    QCheckBox::mousePressEvent(event);
}

void TTouchCheckBox::mouseMoveEvent(QMouseEvent *event)
{
    if (!FDragged && (event->buttons() & Qt::LeftButton) &&
        (event->globalPosition().toPoint() - FPressedAt).manhattanLength() > QGuiApplication::styleHints()->startDragDistance()) {
        // The finger is scrolling the grid: what it started on is no longer pressed.
        FDragged = true;
        setDown(false);
    }
    // QCheckBox would press itself again on a move inside its rectangle.
    if (!FDragged)
        QCheckBox::mouseMoveEvent(event);
}

void TTouchCheckBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (FDragged) {
        FDragged = false;
        setDown(false);
        // The base class never sees this release, so no click follows and the tick stays as it
        // was.
        event->ignore();
        return;
    }
    QCheckBox::mouseReleaseEvent(event);
}

} // namespace kivo
