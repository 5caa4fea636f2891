// velmora allocates through jemalloc (linked into the program, so its malloc serves every
// library, the in-process core included). With glibc's malloc, a 5,000-node sign-in left
// 11–17 MiB of freed memory resident until a malloc_trim, and that trim held each heap's lock
// for up to 15 ms, stalling the main thread's frees behind it. jemalloc's background thread
// hands freed pages back a second after they were freed, with short locks.
//
// - background_thread, max_background_threads:1: one thread purges, none of the callers;
// - dirty_decay_ms:1000: freed pages go back within about a second;
// - muzzy_decay_ms:0: straight back to the system (a lazily freed page still counts as resident);
// - narenas:4: four heaps for all threads, as many as the glibc build had;
// - oversize_threshold:0: no separate heap for blocks of 8 MiB and more, which hands them back
//   at once on the freeing thread (the main thread's madvise of a large fetch's old texts took
//   5 ms there); they decay like the rest.
extern "C" {
// Read by jemalloc at its first allocation; the name is jemalloc's.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
const char* malloc_conf
    = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4,oversize_threshold:0";
}
