#pragma once

// A test with the core loaded, an echo server and a scratch folder; the core ends after
// each test and forgets the extra CA a test pointed it at.

#include "core_library.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <cstdlib>

class CoreTestFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        core.end();
        unsetenv("ZYNCORE_CA_FILE");
    }
    CoreLibrary core;
    loopback::EchoServer echo;
    loopback::TempDir dir;
};
