#include "app/runtime/app_error.h"
#include "app/runtime/exception_message.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ExceptionMessage, TypedErrorGivesItsMessageWithoutTheCode)
{
    const auto error = std::make_exception_ptr(TimeoutError(QStringLiteral("node list took too long")));
    EXPECT_EQ(exceptionMessage(error, QStringLiteral("unknown")), QStringLiteral("node list took too long"));
}

TEST(ExceptionMessage, StandardErrorGivesWhatAsUtf8)
{
    const auto error = std::make_exception_ptr(std::runtime_error("connexion refusée"));
    EXPECT_EQ(exceptionMessage(error, QStringLiteral("unknown")), QStringLiteral("connexion refusée"));
}

TEST(ExceptionMessage, AnythingElseAndNoErrorGiveTheFallback)
{
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(7), QStringLiteral("Unknown error")), QStringLiteral("Unknown error"));
    EXPECT_EQ(exceptionMessage({}, QStringLiteral("unknown error")), QStringLiteral("unknown error"));
}
