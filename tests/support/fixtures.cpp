#include "tests/support/fixtures.h"

TempAppDataTest::TempAppDataTest()
    : m_previousDataHome(qgetenv("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
}

TempAppDataTest::~TempAppDataTest()
{
    qputenv("XDG_DATA_HOME", m_previousDataHome);
}
