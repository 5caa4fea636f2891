#pragma once

// The outcome of a connect or an in-place node switch as the connect sequence reports it.

#include <QString>

#include <optional>

struct NodeSwitchResult {
    bool ok = false;
    bool failed = false;
    std::optional<QString> warning;
    // The previous session still carries traffic (an in-place attempt failed or was overtaken).
    bool retained = false;
    // A newer connect attempt took over.
    bool superseded = false;

    // A success that carries a warning (TUN failed, the connection fell back to the system proxy).
    static NodeSwitchResult withWarning(const QString& message) { return { true, false, message, false, false }; }
};
