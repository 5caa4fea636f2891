#pragma once

#include "runner/native_window.h"

#include <QPointer>
#include <QWidget>

// NativeWindow over a top-level QWidget and the application's screens. Physical pixels are
// logical pixels times the screen's device pixel ratio; DPI is 96 at a ratio of 1.
class QtNativeWindow final : public NativeWindow {
public:
    explicit QtNativeWindow(QWidget* window)
        : m_window(window)
    {
    }

    bool exists() const override { return !m_window.isNull(); }
    std::optional<PhysicalRect> windowRect() const override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool setWindowRect(const PhysicalRect& rect) override;
    std::vector<MonitorInfo> monitors() const override;

private:
    double ratio() const;
    QPointer<QWidget> m_window;
};
