#pragma once

// What every test main sets up before its application object: the offscreen platform, and a
// home directory of the test's own so no test touches the real one.

#include <QTemporaryDir>

#include <memory>

// The temporary home (HOME and the XDG folders point into it); none when it cannot be made.
std::unique_ptr<QTemporaryDir> prepareTestEnvironment();
