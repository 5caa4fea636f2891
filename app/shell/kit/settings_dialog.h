#pragma once

// What the settings dialogs share: shown over the navigator above the page, dismissed by a
// tap outside, closed by the dialog itself with a result. The result future holds true
// (saved), false (cancelled) or an invalid variant (dismissed).
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/shell/modal_route.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

class SettingsDialog : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    // Shows dialog above context; a dialog with nowhere to show is deleted and reads as dismissed.
    static Future<QVariant> show(const QWidget* context, SettingsDialog* dialog, int width);

    // Closes the dialog's route with result (once).
    void finish(const QVariant& result);
    bool isOpen() const { return m_route && !m_closing; }

private:
    QPointer<ModalRoute> m_route;
    bool m_closing = false;
};

// The dialog's bold title line.
QWidget* settingsDialogTitle(const QString& text, QWidget* parent);
