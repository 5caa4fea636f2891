#pragma once

// The sign-in gate's bundle port over the process's bundle runtime and fetcher.
//
// Threads: main thread.

class BundleAccountScope;

BundleAccountScope& processBundleAccountScope();
