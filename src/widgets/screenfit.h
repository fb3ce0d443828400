#pragma once
// Windows that fit the screen they are on, from a 1024x600 tablet to a desktop, and
// controls a finger can hit.
#include <QCheckBox>
#include <QPoint>
#include <QRect>
#include <QSize>

class QDialog;
class QWidget;

namespace kivo {

// The part of the screen windows may use, in logical pixels: the screen of widget
// (or the primary one), unless a test set it.
QRect AvailableScreenArea(const QWidget *widget = nullptr);
// Tests: every later AvailableScreenArea answers area; an empty rectangle ends that.
void SetScreenAreaForTesting(const QRect &area);

// True when the system has a touch screen.
bool TouchScreenPresent();
// The touch layout: [Options] TouchLayout "on" or "off", else (automatic) when a
// touch screen is present.
bool UseTouchLayout();

// The hit area of a finger: 9 mm, 48 logical pixels.
inline constexpr int TouchTarget = 48;

// The widget a fixed-size dialog's controls go on, designed at size. The dialog
// shows it whole where the screen allows and scrolls it where not, so no control is
// ever out of reach. Call ResizeScrollableBody when the design size changes.
QWidget *ScrollableBody(QDialog *dialog, QSize size);
void ResizeScrollableBody(QDialog *dialog, QSize size);

// A check box whose whole rectangle takes the tap, and which a finger that moves
// while down (a scroll) never ticks.
class TTouchCheckBox : public QCheckBox {
public:
    explicit TTouchCheckBox(QWidget *parent = nullptr) : QCheckBox(parent) {}

protected:
    bool hitButton(const QPoint &pos) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPoint FPressedAt;
    bool FDragged = false;
};

} // namespace kivo
