// The main of the screen tests: a Qt Widgets application on the offscreen platform.

#include "tests/support/test_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    const auto home = prepareTestEnvironment();
    if (!home)
        return 2;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VelmoraTest"));
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
