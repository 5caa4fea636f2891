// Linked into the runner library of a build compiled with -finstrument-functions-after-inlining
// (VELMORA_FUNCTION_TRACE): records each function the first time it runs, in that order, and
// at exit appends their offsets in the library, one hexadecimal number a line, to the file
// named by VELMORA_FUNCTION_TRACE_FILE. symbolize_trace.py turns them into names.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define NO_TRACE __attribute__((no_instrument_function))

enum { kSlots = 1 << 20 }; // far above the library's function count; a full table stops recording

static _Atomic uintptr_t g_seen[kSlots];
static uintptr_t g_order[kSlots];
static atomic_uint g_count;

NO_TRACE void __cyg_profile_func_enter(void* function, void* caller)
{
    (void)caller;
    const uintptr_t address = (uintptr_t)function;
    for (uintptr_t probe = (address >> 4) * 0x9E3779B97F4A7C15u, tries = 0; tries < kSlots; ++probe, ++tries) {
        _Atomic uintptr_t* slot = &g_seen[probe & (kSlots - 1)];
        uintptr_t held = atomic_load_explicit(slot, memory_order_relaxed);
        if (held == address)
            return;
        if (held == 0) {
            uintptr_t empty = 0;
            if (atomic_compare_exchange_strong(slot, &empty, address)) {
                const unsigned index = atomic_fetch_add(&g_count, 1);
                if (index < kSlots)
                    g_order[index] = address;
                return;
            }
            if (empty == address)
                return;
        }
    }
}

NO_TRACE void __cyg_profile_func_exit(void* function, void* caller)
{
    (void)function;
    (void)caller;
}

NO_TRACE __attribute__((destructor)) static void writeTrace(void)
{
    const char* path = getenv("VELMORA_FUNCTION_TRACE_FILE");
    Dl_info self;
    if (!path || !*path || !dladdr((void*)&writeTrace, &self))
        return;
    FILE* out = fopen(path, "a");
    if (!out)
        return;
    const unsigned count = atomic_load(&g_count);
    const uintptr_t base = (uintptr_t)self.dli_fbase;
    for (unsigned i = 0; i < count && i < kSlots; ++i)
        fprintf(out, "%lx\n", (unsigned long)(g_order[i] - base));
    fclose(out);
}
