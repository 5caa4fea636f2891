#pragma once

// The system launcher: QProcess on the main thread's event loop.

#include "app/platform/process_launcher.h"

class QtProcessLauncher final : public ProcessLauncher {
public:
    std::shared_ptr<ChildProcess> start(const ProcessCommand& entry) override;
};
