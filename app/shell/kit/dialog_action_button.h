#pragma once

// The buttons of the kit's dialogs: primary (accent, or danger when destructive) or plain.

#include "app/shell/kit/tap_surface.h"

class DialogActionButton : public TapSurface {
    Q_OBJECT
public:
    DialogActionButton(
        const QString& label, std::function<void()> onPressed, bool primary, bool destructive = false, QWidget* parent = nullptr);
    QRgb fillColor() const;

private:
    class RoundedBox* m_box;
};
