#pragma once

// The runner proper lives in a library of its own, libvelmora_main.so, that the process
// entry loads with dlopen: Qt's screen libraries and the application's are most of what a
// start spends before main, and the entry begins the early start before they load.

// The library's file name and its one entry point.
inline constexpr char kRunnerLibrary[] = "libvelmora_main.so";
inline constexpr char kRunnerEntry[] = "velmoraRunnerMain";

extern "C" __attribute__((visibility("default"))) int velmoraRunnerMain(int argc, char** argv);
