#pragma once

// A question with a cancel and a confirm button; destructive questions use the danger tone.

#include "app/runtime/future.h"

#include <QWidget>

#include <functional>
#include <optional>

class ConfirmDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 320;

    ConfirmDialog(char32_t icon, const QString& title, const QString& message, const QString& confirmLabel, const QString& cancelLabel,
        bool destructive, std::function<void(bool)> onResult, QWidget* parent = nullptr);
};

// true when confirmed, false when cancelled, nothing when dismissed by a tap outside.
Future<std::optional<bool>> showConfirmDialog(const QWidget* context, const QString& title, const QString& message, char32_t icon,
    const QString& confirmLabel, const QString& cancelLabel, bool destructive = false);
