#pragma once

// Short floating messages reporting an action's outcome. One toast shows at a time; a new
// one replaces it at once, and a repeat of the same type and message while it shows is
// dropped. Toasts are entries of the in-window overlay above context.
//
// Threads: main thread. Every function returns at once.

#include <QString>

class QWidget;
class OverlayEntry;

// In this order: the position is part of the repeat check.
enum class AppToastType { success, error, warning, info };

void showAppToast(const QWidget* context, const QString& message, AppToastType type);
void showSuccessToast(const QWidget* context, const QString& message);
void showInfoToast(const QWidget* context, const QString& message);
void showWarningToast(const QWidget* context, const QString& message);
// The message gains a trace-id line ("关联ID" in Chinese, else "Trace ID") unless it has one.
void showErrorToast(const QWidget* context, const QString& message);

// The toast on screen, or nullptr.
OverlayEntry* currentToastEntry();
