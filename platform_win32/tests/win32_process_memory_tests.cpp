// The working-set trim of a hidden window and the working set it shrinks.

#include "platform_win32/process_memory.h"
#include "wine_test_support.h"

#include <windows.h>

#include <cstring>

TEST(Win32ProcessMemory, TheTrimEmptiesTheWorkingSet)
{
    // Touch a few megabytes so there is something to give back.
    std::vector<char> block(16 << 20);
    std::memset(block.data(), 1, block.size());
    const std::optional<std::int64_t> before = win32::workingSetBytes();
    ASSERT_TRUE(before);
    EXPECT_GT(*before, 16 << 20);
    const win32::TrimResult trim = win32::emptyWorkingSet();
    EXPECT_TRUE(trim.emptied);
    EXPECT_TRUE(trim.unavailable.empty());
    const std::optional<std::int64_t> after = win32::workingSetBytes();
    ASSERT_TRUE(after);
    if (*after >= *before)
        SKIP_UNDER_WINE("K32EmptyWorkingSet succeeds, but the working set it reports does not shrink");
    EXPECT_LT(*after, *before);
    EXPECT_EQ(block[block.size() / 2], 1); // the memory itself stays
}

TEST(Win32ProcessMemory, TheRuntimeHeapGivesBackWhatWasFreed)
{
    // Many small blocks, freed again: the runtime heap holds the pages until it is compacted.
    std::vector<char*> blocks;
    for (int i = 0; i < 4096; ++i) {
        blocks.push_back(new char[4096]);
        std::memset(blocks.back(), 1, 4096);
    }
    char* kept = new char[64];
    std::memset(kept, 7, 64);
    for (char* block : blocks)
        delete[] block;
    const bool released = win32::releaseFreeHeap();
    EXPECT_EQ(kept[63], 7); // live memory stays
    if (!released)
        SKIP_UNDER_WINE("HeapCompact of the C runtime's heap fails");
    EXPECT_TRUE(released);
    delete[] kept;
}
