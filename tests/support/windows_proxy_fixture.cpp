#include "tests/support/windows_proxy_fixture.h"

#include "app/system_net/system_net_errors.h"

QString WindowsProxyFixture::errorText(const std::exception_ptr& error)
{
    return systemNetErrorText(error);
}
