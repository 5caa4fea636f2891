#pragma once

// The core interface's part of the application's start: the core host mode is resolved
// (its failure is tolerated) and the core library is found, checked and bound in the
// background, so the first core use does not pay for the load.
//
// Threads: main thread.

#include "app/runtime/future.h"

class CoreHost;
class KilnFfiBindings;

// Completes when both steps ended, whatever their outcome.
Future<void> startCoreInterface(CoreHost& host, KilnFfiBindings& bindings);
