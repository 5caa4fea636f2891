#pragma once

#include "app/platform/process_memory.h"

// A resident set size the test sets; none reads as "cannot tell".
class FakeProcessMemory final : public ProcessMemory {
public:
    std::optional<qint64> rss = 100LL * 1024 * 1024;
    mutable int reads = 0;
    int trims = 0;
    int heapReleases = 0;

    std::optional<qint64> residentSetBytes() const override
    {
        ++reads;
        return rss;
    }

    bool releaseFreeHeap() override
    {
        ++heapReleases;
        return true;
    }

    bool trimWorkingSet() override
    {
        ++trims;
        return true;
    }
};
