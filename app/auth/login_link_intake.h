#pragma once

// Where login links reach the authentication gate: the links the client was started with and
// those a later start forwards through the single-instance channel (DeepLinks). Only login
// links ("brammoric:" with the target "login" or "confirm-desktop") are taken; others are left
// alone without a message. While the gate is busy (checking, or showing an environment issue)
// the newest link waits and is handed over when the gate says it is ready. One link is handled
// at a time (handling), and the last one whose login completed is not handled again.
//
// Threads: main thread; the handler is called synchronously from link arrival or from ready().

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class DeepLinks;

class LoginLinkIntake : public QObject {
    Q_OBJECT
public:
    enum class State { idle, handling };

    struct Dependencies {
        DeepLinks* links = nullptr; // none: only the links passed on by hand
        std::function<bool()> gateReady; // not checking and no environment issue shown
        std::function<void(const QString& link)> handle; // AuthGate.handleLoginLink
    };

    explicit LoginLinkIntake(Dependencies deps, QObject* parent = nullptr);

    // Takes the links that arrived before the intake existed (the start-up link among them).
    void readInitialLoginLink();
    // AuthGate.passOnLoginLink.
    void passOnLoginLink(const QString& link);
    // The gate's checks ended: a waiting link is handled now.
    void gateBecameReady();

    const std::optional<QString>& pendingLink() const { return m_pending; }

    // A link's handling begins; false while another one is handled.
    bool beginHandling();
    void endHandling() { m_state = State::idle; }
    State state() const { return m_state; }
    // The link whose login completed last; the same link again is left alone.
    void completed(const QString& link) { m_lastCompleted = link; }
    bool completedBefore(const QString& link) const { return link == m_lastCompleted; }

private:
    Dependencies m_deps;
    std::optional<QString> m_pending;
    State m_state = State::idle;
    QString m_lastCompleted;
};
