#pragma once

// The start-up issue screen of the gate: what failed, in the words of its state (waiting for
// the device identity, slow, network, other), and Retry while the issue allows it. Texts are
// Chinese for a Chinese locale and English otherwise.

#include "app/auth/auth_gate.h"

#include <QWidget>

#include <functional>

class StartupIssueView : public QWidget {
    Q_OBJECT
public:
    // waive runs after the user confirmed the waiver in its dialog.
    StartupIssueView(const AuthGate::StartupIssue& issue, bool chinese, std::function<void()> retry, std::function<void()> waive,
        QWidget* parent = nullptr);

    // Title and body of the state.
    static QString title(const AuthGate::StartupIssue& issue, bool chinese);
    static QString body(const AuthGate::StartupIssue& issue, bool chinese);
};
