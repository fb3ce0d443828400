#pragma once
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace kivo {

// Paints the widget's whole background in one colour (panels, rules, status lights).
inline void FillBackground(QWidget *widget, const QColor &colour)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, colour);
    widget->setPalette(pal);
    widget->setAutoFillBackground(true);
}

} // namespace kivo
