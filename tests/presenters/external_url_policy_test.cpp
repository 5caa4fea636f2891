#include "app/presenters/external_url_policy.h"

#include <gtest/gtest.h>

namespace {

using V = ExternalUrlPolicy::Verdict;

TEST(ExternalUrlPolicy, OpensOnlyHttpsAddressesOutsideTheLocalNetwork)
{
    const std::pair<const char*, V> cases[] = {
        { "https://help.example.com/docs", V::allowed },
        { "  https://help.example.com/terms  ", V::allowed },
        { "https://172.32.0.1/", V::allowed },
        { "https://8.8.8.8/", V::allowed },
        { "https://[2001:4860::8888]/", V::allowed },
        { "http://help.example.com/", V::notHttps },
        { "ftp://help.example.com/", V::notHttps },
        { "javascript:alert(1)", V::notParsed },
        { "not a url", V::notParsed },
        { "", V::notParsed },
        { "https://localhost/", V::localHost },
        { "https://LOCALHOST:8443/", V::localHost },
        { "https://localhost./", V::localHost },
        { "https://admin.localhost/", V::localHost },
        { "https://127.0.0.1/", V::localHost },
        { "https://127.8.9.10/", V::localHost },
        { "https://10.1.2.3/", V::localHost },
        { "https://192.168.1.1/", V::localHost },
        { "https://172.16.0.1/", V::localHost },
        { "https://172.31.255.254/", V::localHost },
        { "https://169.254.169.254/latest", V::localHost },
        { "https://100.64.0.1/", V::localHost },
        { "https://0.0.0.0/", V::localHost },
        { "https://[::1]/", V::localHost },
        { "https://[fc00::1]/", V::localHost },
        { "https://[fd12:3456::1]/", V::localHost },
        { "https://[fe80::1]/", V::localHost },
        { "https://[::ffff:127.0.0.1]/", V::localHost },
        { "https://[::ffff:192.168.0.2]/", V::localHost },
        { "https://2130706433/", V::localHost },
        { "https://0x7f000001/", V::localHost },
        { "https://127.1/", V::localHost },
    };
    for (const auto& [url, verdict] : cases)
        EXPECT_EQ(ExternalUrlPolicy::check(QString::fromLatin1(url)), verdict) << url;
}

} // namespace
