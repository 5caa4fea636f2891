#include "app/startup/widgets/startup_gate_view.h"

#include "app/runtime/app_error.h"
#include "app/shell/kit/boot_splash.h"
#include "app/startup/screens/startup_issue_screen.h"
#include "app/startup/startup_tracer.h"

#include <QStackedLayout>

StartupGateView::StartupGateView(Future<void> prerequisites, Start start, NextScreen next, StartupTracer& tracer, QWidget* parent)
    : QWidget(parent)
    , m_prerequisites(std::move(prerequisites))
    , m_start(std::move(start))
    , m_next(std::move(next))
    , m_tracer(tracer)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("startup_gate"));
    m_stack->addWidget(new BootSplash(this));
    m_tracer.mark(QStringLiteral("auth_gate.prerequisites.await"));
    // A failed prerequisite was reported by the prerequisites; the checks run either way.
    m_prerequisites.onReady(this, [this] { runChecks(); });
}

StartupIssueScreen* StartupGateView::issueScreen() const
{
    return m_issue;
}

QWidget* StartupGateView::current() const
{
    return m_stack->currentWidget();
}

void StartupGateView::runChecks()
{
    if (m_busy)
        return;
    m_busy = true;
    if (m_issue) {
        StartupIssueInputs inputs = m_issue->inputs();
        inputs.busy = true;
        m_issue->setInputs(std::move(inputs));
    }
    m_tracer.mark(QStringLiteral("security.initialize.start"));
    const Future<SecurityInitResult> run = m_start();
    run.onReady(this, [this, run] {
        m_busy = false;
        showResult(run.hasError() ? SecurityInitResult::failure(describeException(run.error())) : run.result());
    });
}

void StartupGateView::showResult(const SecurityInitResult& result)
{
    if (!result.success && m_next) {
        // The gate reads the failed run and shows the issue with every action it offers.
        showNext();
        return;
    }
    if (!result.success) {
        StartupIssueInputs inputs;
        inputs.networkFailure = result.networkFailure;
        inputs.onRetry = [this] { runChecks(); };
        if (!m_issue) {
            m_issue = new StartupIssueScreen(std::move(inputs), this);
            m_stack->addWidget(m_issue);
        } else {
            m_issue->setInputs(std::move(inputs));
        }
        m_stack->setCurrentWidget(m_issue);
        return;
    }
    m_tracer.mark(QStringLiteral("security.initialize.success"));
    // The start is not over yet: the gate completes the trace once it knows whether the user
    // is signed in.
    if (m_next)
        showNext();
    else
        m_stack->setCurrentIndex(0);
    if (m_issue) {
        m_issue->deleteLater();
        m_issue = nullptr;
    }
}

void StartupGateView::showNext()
{
    QWidget* next = m_next(this);
    m_stack->addWidget(next);
    m_stack->setCurrentWidget(next);
}
