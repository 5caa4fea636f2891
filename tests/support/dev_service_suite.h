#pragma once

// A test suite that shares one devservice, started with a fixed seed, whose developer
// configuration (its CA and address) the client under test reads. The suite's tests skip in
// builds without the developer configuration. Needs DEVSERVICE_BINARY, as the test targets
// that run devservice define it.

#include "app/transport/developer_configuration.h"
#include "tests/support/dev_service_process.h"

#include <gtest/gtest.h>

template <typename Base, int Seed> class DevServiceSuite : public Base {
protected:
    static void SetUpTestSuite()
    {
        service = new DevServiceProcess(QStringLiteral(DEVSERVICE_BINARY), { QStringLiteral("--seed"), QString::number(Seed) });
        // The developer CA must be known before the first TLS context is built.
        if (service->started())
            service->exportDeveloperConfiguration();
    }
    static void TearDownTestSuite()
    {
        delete service;
        service = nullptr;
    }
    // A suite's own SetUp calls this first and returns when it skipped or failed.
    void SetUp() override
    {
        if (!DeveloperConfiguration::compiledIn())
            GTEST_SKIP() << "the developer CA hook exists only in developer builds";
        ASSERT_TRUE(service->started()) << "devservice did not start";
    }
    bool setUpStopped() const { return this->IsSkipped() || this->HasFatalFailure(); }

    static inline DevServiceProcess* service = nullptr;
};
