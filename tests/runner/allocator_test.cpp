// The program's allocator, linked here as into velmora: the settings it runs with, and the
// process's free-heap release through it.

#include "app/platform/process_memory.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" int mallctl(const char* name, void* oldValue, size_t* oldLength, void* newValue, size_t newLength);

namespace {

template <typename T> T readControl(const char* name)
{
    T value {};
    size_t length = sizeof value;
    EXPECT_EQ(mallctl(name, &value, &length, nullptr, 0), 0) << name;
    return value;
}

template <typename T> void writeControl(const std::string& name, T value)
{
    ASSERT_EQ(mallctl(name.c_str(), nullptr, nullptr, &value, sizeof value), 0) << name;
}

// Every arena in use; the arena for huge blocks counts among them once made.
void setDecayOfEveryArena(ssize_t milliseconds)
{
    const unsigned arenas = readControl<unsigned>("arenas.narenas");
    for (unsigned i = 0; i < arenas; ++i) {
        const std::string name = "arena." + std::to_string(i) + ".dirty_decay_ms";
        const int result = mallctl(name.c_str(), nullptr, nullptr, &milliseconds, sizeof milliseconds);
        EXPECT_TRUE(result == 0 || result == EFAULT) << name << ": " << result; // EFAULT: not made yet
    }
}

// Pages freed but still resident, over all arenas, as of now.
size_t dirtyPages()
{
    uint64_t epoch = 1;
    size_t length = sizeof epoch;
    EXPECT_EQ(mallctl("epoch", &epoch, &length, &epoch, length), 0);
    return readControl<size_t>("stats.arenas.4096.pdirty");
}

TEST(Allocator, TheProgramRunsOnJemallocWithItsSettings)
{
    EXPECT_TRUE(readControl<bool>("opt.background_thread"));
    EXPECT_EQ(readControl<size_t>("opt.max_background_threads"), 1U);
    EXPECT_EQ(readControl<ssize_t>("opt.dirty_decay_ms"), 1000);
    EXPECT_EQ(readControl<ssize_t>("opt.muzzy_decay_ms"), 0);
    EXPECT_EQ(readControl<unsigned>("opt.narenas"), 4U);
    EXPECT_EQ(readControl<size_t>("opt.oversize_threshold"), 0U);
}

TEST(Allocator, ReleasingTheFreeHeapHandsBackEveryFreedPageAndKeepsLiveMemory)
{
    // Nothing purges by itself meanwhile: no background thread, no decay in any arena.
    writeControl("background_thread", false);
    setDecayOfEveryArena(-1);

    // 64 KiB blocks are past the thread caches: freed, they go straight to their arena.
    constexpr size_t kBlock = 64 * 1024;
    std::vector<char*> blocks;
    for (int i = 0; i < 512; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(blocks.back(), 1, kBlock);
    }
    char* live = static_cast<char*>(std::malloc(kBlock));
    std::memset(live, 7, kBlock);
    for (char* block : blocks)
        std::free(block);
    const size_t dirtyBefore = dirtyPages();
    const std::optional<qint64> residentBefore = ProcessMemory::system().residentSetBytes();
    EXPECT_GE(dirtyBefore, 512U * kBlock / 4096 * 9 / 10);

    EXPECT_TRUE(ProcessMemory::system().releaseFreeHeap());

    EXPECT_EQ(dirtyPages(), 0U);
    const std::optional<qint64> residentAfter = ProcessMemory::system().residentSetBytes();
    ASSERT_TRUE(residentBefore && residentAfter);
    EXPECT_GE(*residentBefore - *residentAfter, 24LL * 1024 * 1024);
    EXPECT_EQ(live[0], 7);
    EXPECT_EQ(live[kBlock - 1], 7);
    std::free(live);

    setDecayOfEveryArena(1000);
    writeControl("background_thread", true);
}

} // namespace
