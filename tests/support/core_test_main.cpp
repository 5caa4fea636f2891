// The main of the logic tests: a Qt application without Gui, as the logic library has none.

#include "tests/support/test_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    const auto home = prepareTestEnvironment();
    if (!home)
        return 2;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraTest"));
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
