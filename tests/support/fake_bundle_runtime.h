#pragma once

// The bundle runtime's remote kill switch, engaged and released by tests.

#include "app/presenters/kill_switch_source.h"

class FakeBundleRuntime : public KillSwitchSource {
public:
    bool coreUpdateHint() const override { return m_hint; }
    KillSwitchTransition current() const override { return m_current; }
    void setCoreUpdateHint(bool hint) { m_hint = hint; }

    void engage(const QString& switchId, const QString& message)
    {
        KillSwitchInfo policy;
        policy.switchId = switchId;
        policy.userMessage = message;
        policy.scope = QStringLiteral("tenant");
        m_current = { true, policy };
        emit killSwitchEvent(m_current);
    }
    void release()
    {
        m_current = {};
        emit killSwitchEvent(m_current);
    }

private:
    bool m_hint = false;
    KillSwitchTransition m_current;
};
