#pragma once

// The localized texts, toasts and user-visible errors the shell's headless state objects
// show, handed in by the screen side so that these objects stay free of widgets and of the
// localized tables (localizedShellTexts in app/shell/ fills them from AppLocalizations).
//
// Threads: main thread.

#include "app/connection/connection_mixin_host.h"

#include <QString>

#include <exception>
#include <functional>

// A presented error: its classification and the trace identifier support can look up.
struct ShellPresentedError {
    QString message;
    QString traceId;
};

struct ShellTexts {
    std::function<QString(ShellText)> text;
    // The failure's explanation and its diagnostic code.
    std::function<QString(const QString& errorText)> connectionFailureText;
    // presentUserVisibleError: records the error and answers message and trace identifier.
    std::function<ShellPresentedError(const std::exception_ptr& error, const QString& scenario)> presentError;
    std::function<ShellPresentedError(const QString& errorText, const QString& scenario)> presentErrorText;
    // isChineseLocaleOrNull of the shell.
    std::function<bool()> chinese;
    std::function<void(ShellToastKind, const QString&)> showToast;

    // "关联ID" or "Trace ID".
    // cjk-ok: the trace label in every Chinese locale, as the trace-line pattern reads it
    QString traceIdLabel() const { return chinese && chinese() ? QStringLiteral("关联ID") : QStringLiteral("Trace ID"); }
};
