#include "app/runtime/exception_type_name.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace probe {
struct RefusedByPeer : std::runtime_error {
    RefusedByPeer()
        : std::runtime_error("refused")
    {
    }
};
} // namespace probe

TEST(ExceptionTypeName, NamesTheThrownTypeDemangled)
{
    EXPECT_EQ(exceptionTypeName({}), QStringLiteral("Null"));
    EXPECT_EQ(exceptionTypeName(std::make_exception_ptr(std::runtime_error("x"))), QStringLiteral("std::runtime_error"));
    EXPECT_EQ(exceptionTypeName(std::make_exception_ptr(probe::RefusedByPeer())), QStringLiteral("probe::RefusedByPeer"));
    EXPECT_EQ(exceptionTypeName(std::make_exception_ptr(42)), QStringLiteral("int"));
}

TEST(ExceptionTypeName, NamesTheDerivedTypeWhenCaughtAsBase)
{
    try {
        throw probe::RefusedByPeer();
    } catch (const std::exception&) {
        EXPECT_EQ(exceptionTypeName(std::current_exception()), QStringLiteral("probe::RefusedByPeer"));
    }
}
