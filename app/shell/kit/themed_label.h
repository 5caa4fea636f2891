#pragma once

// A label whose text colour is a palette role, read again on every theme change. Its text is
// plain text: names and messages from the service read literally, and Qt's rich text would draw
// (and read) an <img> source from a local path by itself.

#include "app/shell/kit/color_role.h"

#include <QLabel>

class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    ThemedLabel(const QString& text, ColorRole color, int pixelSize = 14, int weight = 400, QWidget* parent = nullptr);

    void setColorRole(ColorRole color);
    QRgb textColor() const;

private:
    void applyColor();
    ColorRole m_color;
};
