#pragma once

// The root view's home until the authentication gate takes it over: the boot splash while
// the start-up prerequisites and the security initializer run, then the next screen, which
// also shows a failed run (the gate offers its retry, waiver and reset). Without a next
// screen a failed run shows the start-up issue screen with its retry here. It only marks the
// start-up trace; the gate completes it.
//
// Threads: main thread. Every continuation checks the view is still alive.

#include "app/runtime/future.h"
#include "app/startup/security_initializer.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedLayout;
class StartupIssueScreen;
class StartupTracer;

class StartupGateView : public QWidget {
    Q_OBJECT
public:
    using Start = std::function<Future<SecurityInitResult>()>;
    using NextScreen = std::function<QWidget*(QWidget* parent)>;

    // next builds the screen after the start, successful or not; the default keeps the splash. The
    // checks start when `ready` completes (the prerequisites, and the window shown).
    StartupGateView(Future<void> ready, Start start, NextScreen next, StartupTracer& tracer, QWidget* parent = nullptr);

    StartupIssueScreen* issueScreen() const;
    QWidget* current() const;

private:
    void runChecks();
    void showResult(const SecurityInitResult& result);
    void showNext();

    Future<void> m_prerequisites;
    Start m_start;
    NextScreen m_next;
    StartupTracer& m_tracer;
    QStackedLayout* m_stack;
    QPointer<StartupIssueScreen> m_issue;
    bool m_busy = false;
};
