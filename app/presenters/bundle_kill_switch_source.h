#pragma once

// The bundle runtime's remote kill switch as the service-paused layer reads it: each
// transition of the runtime, with the engaged policy in the layer's form.
//
// Threads: main thread. killSwitchEvent() is emitted synchronously from the runtime's own
// transition signal.

#include "app/presenters/kill_switch_source.h"

class BundleRuntime;

class BundleKillSwitchSource final : public KillSwitchSource {
    Q_OBJECT
public:
    explicit BundleKillSwitchSource(BundleRuntime& runtime, QObject* parent = nullptr);

    bool coreUpdateHint() const override;
    KillSwitchTransition current() const override;

private:
    BundleRuntime& m_runtime;
};
