#pragma once

// The contract of the proxy calls, run twice: against the Win32 implementation under wine
// (tests/win32_proxy_api_tests.cpp) and against the emulation the Linux tests use
// (emulation/proxy_api_contract_emulation_test.cpp), so the two cannot drift apart.
//
// An environment type Env gives the subject and what the contract needs around it:
//   win32::ProxyApi& api();
//   void createKey(const std::u16string& subkey);  // under HKEY_CURRENT_USER, empty
//   void removeKey(const std::u16string& subkey);
//   std::vector<win32::Handle> addWindows(int count); // top-level windows that answer at once
//   int settingChangesSeen(const std::u16string& area); // WM_SETTINGCHANGE with that text they got
//   std::optional<std::string> difference(win32::contract::Difference what); // skip reason, if any
// Constants are written as the Windows headers define them, not taken from the code.

#include "platform_win32/proxy_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace win32::contract {

// Where a platform is known to answer differently from Windows; the environment names why,
// and each case says which answer that is.
enum class Difference {
    directPlusProxyFlags, // "direct + proxy" reads back as set
    bypassList, // the bypass list is kept
    connectionSettingsBlob, // a LAN apply writes DefaultConnectionSettings
    dialUpConnectionName, // options name their dial-up entry
    refreshOption, // INTERNET_OPTION_REFRESH is accepted
};

inline Bytes utf16Value(const std::u16string& text)
{
    Bytes bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Skips the running case only when the call, already made, gave the answer the environment
// is known to give (seen) and the environment names that difference; any other answer is
// checked as usual, so a new fault still fails (a macro: GTEST_SKIP must return from the
// test body itself).
#define CONTRACT_SKIP_ON_KNOWN_ANSWER(what, seen)                                                                                          \
    do {                                                                                                                                   \
        if (const std::optional<std::string> reason = this->env.difference(what); reason && (seen))                                        \
            GTEST_SKIP() << *reason;                                                                                                       \
    } while (false)

template <typename Env> class ProxyApiContract : public ::testing::Test {
protected:
    static constexpr long kSuccess = 0;
    static constexpr long kFileNotFound = 2;
    static constexpr long kInvalidHandle = 6;
    static constexpr long kMoreData = 234;
    static constexpr std::uint32_t kQuery = 0x1; // KEY_QUERY_VALUE
    static constexpr std::uint32_t kSet = 0x2; // KEY_SET_VALUE
    static constexpr std::uint32_t kRegSz = 1;
    static constexpr std::uint32_t kRegBinary = 3;
    static constexpr std::uint32_t kRegDword = 4;
    static constexpr std::uint32_t kFlags = 1; // INTERNET_PER_CONN_FLAGS
    static constexpr std::uint32_t kServer = 2;
    static constexpr std::uint32_t kBypass = 3;
    static constexpr std::uint32_t kAutoUrl = 4;
    static constexpr std::uint32_t kFlagsUi = 10;
    static constexpr std::uint32_t kDirect = 0x1; // PROXY_TYPE_DIRECT
    static constexpr std::uint32_t kProxy = 0x2; // PROXY_TYPE_PROXY

    const std::u16string kScratch = u"Software\\VelmoraContract";
    const std::u16string kInternetSettings = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    void SetUp() override { env.createKey(kScratch); }
    void TearDown() override { env.removeKey(kScratch); }

    Handle open(const std::u16string& subkey, std::uint32_t access)
    {
        Handle key = 0;
        EXPECT_EQ(env.api().regOpenKey(RegistryRoot::currentUser, subkey, access, &key), kSuccess) << "open";
        return key;
    }

    void write(const std::u16string& name, std::uint32_t type, const Bytes& data)
    {
        const Handle key = open(kScratch, kSet);
        EXPECT_EQ(env.api().regSetValue(key, name, type, data), kSuccess);
        EXPECT_EQ(env.api().regCloseKey(key), kSuccess);
    }

    // The probe's (result, type, size), then the fetch's bytes when the probe found a value.
    struct Read {
        long probe = -1;
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        long fetch = -1;
        Bytes bytes;
    };
    Read read(const std::u16string& subkey, const std::u16string& name)
    {
        Read result;
        const Handle key = open(subkey, kQuery);
        result.probe = env.api().regQueryValue(key, name, &result.type, nullptr, &result.size);
        if (result.probe == kSuccess && result.size > 0) {
            std::uint32_t size = result.size;
            result.fetch = env.api().regQueryValue(key, name, &result.type, &result.bytes, &size);
            result.bytes.resize(std::min<std::size_t>(size, result.bytes.size()));
        }
        env.api().regCloseKey(key);
        return result;
    }

    // The LAN's options as WinInet hands them out with the plain flags option.
    std::optional<std::vector<PerConnectionOption>> queryLan(std::uint32_t flagsOption = kFlags)
    {
        std::vector<PerConnectionOption> options { { flagsOption, 0, std::nullopt }, { kServer, 0, std::nullopt },
            { kBypass, 0, std::nullopt }, { kAutoUrl, 0, std::nullopt } };
        if (!env.api().internetQueryPerConnectionOptions(std::nullopt, options))
            return std::nullopt;
        return options;
    }

    bool applyLan(std::uint32_t flags, const std::u16string& server, const std::u16string& bypass)
    {
        const std::vector<PerConnectionOption> options { { kFlags, flags, std::nullopt }, { kFlagsUi, flags, std::nullopt },
            { kServer, 0, server }, { kBypass, 0, bypass }, { kAutoUrl, 0, std::nullopt } };
        return env.api().internetSetPerConnectionOptions(std::nullopt, options);
    }

    Env env;
};

TYPED_TEST_SUITE_P(ProxyApiContract);

TYPED_TEST_P(ProxyApiContract, OpeningAMissingKeyAnswersFileNotFound)
{
    Handle key = 0;
    EXPECT_EQ(this->env.api().regOpenKey(RegistryRoot::currentUser, u"Software\\VelmoraContract\\Missing", 0x1, &key), 2);
}

TYPED_TEST_P(ProxyApiContract, AStringValueIsProbedThenFetched)
{
    const Bytes data = utf16Value(u"127.0.0.1:21081");
    this->write(u"ProxyServer", 1, data);
    const auto read = this->read(this->kScratch, u"proxyserver"); // names ignore case
    EXPECT_EQ(read.probe, 0);
    EXPECT_EQ(read.type, 1u);
    EXPECT_EQ(read.size, 32u);
    EXPECT_EQ(read.fetch, 0);
    EXPECT_EQ(read.bytes, data);
}

TYPED_TEST_P(ProxyApiContract, AFetchIntoTooSmallABufferAnswersMoreDataWithTheSize)
{
    this->write(u"ProxyOverride", 1, utf16Value(u"<local>"));
    const Handle key = this->open(this->kScratch, 0x1);
    std::uint32_t type = 0;
    std::uint32_t size = 4;
    Bytes buffer;
    EXPECT_EQ(this->env.api().regQueryValue(key, u"ProxyOverride", &type, &buffer, &size), 234);
    EXPECT_EQ(size, 16u);
    this->env.api().regCloseKey(key);
}

TYPED_TEST_P(ProxyApiContract, DwordAndEmptyValuesKeepTheirTypeAndSize)
{
    this->write(u"ProxyEnable", 4, Bytes { 1, 0, 0, 0 });
    this->write(u"Empty", 3, Bytes {});
    const auto dword = this->read(this->kScratch, u"ProxyEnable");
    EXPECT_EQ(dword.type, 4u);
    EXPECT_EQ(dword.bytes, (Bytes { 1, 0, 0, 0 }));
    const auto empty = this->read(this->kScratch, u"Empty");
    EXPECT_EQ(empty.probe, 0);
    EXPECT_EQ(empty.type, 3u);
    EXPECT_EQ(empty.size, 0u);
}

TYPED_TEST_P(ProxyApiContract, DeletingRemovesAValueAndAMissingValueIsFileNotFound)
{
    this->write(u"AutoConfigURL", 1, utf16Value(u"http://127.0.0.1/pac"));
    const Handle key = this->open(this->kScratch, 0x2);
    EXPECT_EQ(this->env.api().regDeleteValue(key, u"AutoConfigURL"), 0);
    EXPECT_EQ(this->env.api().regDeleteValue(key, u"AutoConfigURL"), 2);
    EXPECT_EQ(this->env.api().regCloseKey(key), 0);
    EXPECT_EQ(this->read(this->kScratch, u"AutoConfigURL").probe, 2);
}

TYPED_TEST_P(ProxyApiContract, AClosedKeyIsAnInvalidHandle)
{
    const Handle key = this->open(this->kScratch, 0x1);
    EXPECT_EQ(this->env.api().regCloseKey(key), 0);
    EXPECT_EQ(this->env.api().regCloseKey(key), 6);
}

TYPED_TEST_P(ProxyApiContract, TheLanProxyReadsBackAsAppliedAndReachesTheRegistry)
{
    ASSERT_TRUE(this->applyLan(0x2, u"127.0.0.1:21081", u""));
    const auto options = this->queryLan();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->at(0).number, 0x2u);
    EXPECT_EQ(options->at(1).text, std::optional<std::u16string>(u"127.0.0.1:21081"));
    EXPECT_EQ(options->at(3).text, std::nullopt); // a NULL text pointer
    const auto enable = this->read(this->kInternetSettings, u"ProxyEnable");
    EXPECT_EQ(enable.type, 4u);
    EXPECT_EQ(enable.bytes, (Bytes { 1, 0, 0, 0 }));
    EXPECT_EQ(this->read(this->kInternetSettings, u"ProxyServer").bytes, utf16Value(u"127.0.0.1:21081"));

    ASSERT_TRUE(this->applyLan(0x1, u"", u""));
    EXPECT_EQ(this->queryLan()->at(0).number, 0x1u);
    EXPECT_EQ(this->read(this->kInternetSettings, u"ProxyEnable").bytes, (Bytes { 0, 0, 0, 0 }));
}

TYPED_TEST_P(ProxyApiContract, DirectPlusProxyFlagsReadBackAsApplied)
{
    ASSERT_TRUE(this->applyLan(0x3, u"127.0.0.1:21081", u""));
    const std::uint32_t flags = this->queryLan()->at(0).number;
    CONTRACT_SKIP_ON_KNOWN_ANSWER(Difference::directPlusProxyFlags, flags == 0x2u);
    EXPECT_EQ(flags, 0x3u);
}

TYPED_TEST_P(ProxyApiContract, TheBypassListReadsBackAsApplied)
{
    ASSERT_TRUE(this->applyLan(0x2, u"127.0.0.1:21081", u"<local>;*.test"));
    const std::optional<std::u16string> bypass = this->queryLan()->at(2).text;
    CONTRACT_SKIP_ON_KNOWN_ANSWER(Difference::bypassList, !bypass);
    EXPECT_EQ(bypass, std::optional<std::u16string>(u"<local>;*.test"));
}

TYPED_TEST_P(ProxyApiContract, ALanApplyWritesTheConnectionSettingsBlob)
{
    ASSERT_TRUE(this->applyLan(0x2, u"127.0.0.1:21081", u""));
    Handle connections = 0;
    const long opened
        = this->env.api().regOpenKey(RegistryRoot::currentUser, this->kInternetSettings + u"\\Connections", this->kQuery, &connections);
    if (opened == this->kSuccess)
        this->env.api().regCloseKey(connections);
    CONTRACT_SKIP_ON_KNOWN_ANSWER(Difference::connectionSettingsBlob, opened == this->kFileNotFound);
    ASSERT_EQ(opened, this->kSuccess);
    const auto blob = this->read(this->kInternetSettings + u"\\Connections", u"DefaultConnectionSettings");
    EXPECT_EQ(blob.type, 3u);
    ASSERT_GE(blob.bytes.size(), 16u);
    EXPECT_EQ(blob.bytes[0], 0x46); // the blob's version
    EXPECT_EQ(blob.bytes[8] & 0x2, 0x2); // its flags name the proxy
}

TYPED_TEST_P(ProxyApiContract, TheFlagsUiOptionAnswersTheFlagsOrInvalidParameter)
{
    ASSERT_TRUE(this->applyLan(0x2, u"127.0.0.1:21081", u""));
    const auto options = this->queryLan(10);
    if (options)
        EXPECT_EQ(options->at(0).number, 0x2u);
    else
        EXPECT_EQ(this->env.api().lastError(), 87u); // ERROR_INVALID_PARAMETER, as older systems answer
}

TYPED_TEST_P(ProxyApiContract, AnUnknownDialUpEntryIsRefused)
{
    std::vector<PerConnectionOption> options { { 1, 0, std::nullopt } };
    const bool answered = this->env.api().internetQueryPerConnectionOptions(std::u16string(u"Velmora No Such Entry"), options);
    CONTRACT_SKIP_ON_KNOWN_ANSWER(Difference::dialUpConnectionName, answered);
    EXPECT_FALSE(answered);
}

TYPED_TEST_P(ProxyApiContract, TheSettingsChangedNotificationIsAccepted)
{
    EXPECT_TRUE(this->env.api().internetSetOption(39));
}

TYPED_TEST_P(ProxyApiContract, TheRefreshNotificationIsAccepted)
{
    const bool accepted = this->env.api().internetSetOption(37);
    CONTRACT_SKIP_ON_KNOWN_ANSWER(Difference::refreshOption, !accepted && this->env.api().lastError() == 12018u);
    EXPECT_TRUE(accepted);
}

TYPED_TEST_P(ProxyApiContract, WithoutDialUpEntriesTheProbeAnswersNone)
{
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(this->env.api().rasEnumEntries(nullptr, &size, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TYPED_TEST_P(ProxyApiContract, TheSettingChangeReachesEachEnumeratedWindow)
{
    const std::vector<Handle> ours = this->env.addWindows(2);
    const std::vector<Handle> listed = this->env.api().enumTopLevelWindows();
    for (const Handle window : ours)
        EXPECT_NE(std::find(listed.begin(), listed.end(), window), listed.end());
    const std::u16string area = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const std::uint64_t before = this->env.api().tickCountMs();
    for (const Handle window : ours)
        this->env.api().sendSettingChange(window, area, 0x1 | 0x2, 50); // SMTO_BLOCK | SMTO_ABORTIFHUNG
    EXPECT_EQ(this->env.settingChangesSeen(area), 2);
    EXPECT_GE(this->env.api().tickCountMs(), before);
}

REGISTER_TYPED_TEST_SUITE_P(ProxyApiContract, OpeningAMissingKeyAnswersFileNotFound, AStringValueIsProbedThenFetched,
    AFetchIntoTooSmallABufferAnswersMoreDataWithTheSize, DwordAndEmptyValuesKeepTheirTypeAndSize,
    DeletingRemovesAValueAndAMissingValueIsFileNotFound, AClosedKeyIsAnInvalidHandle, TheLanProxyReadsBackAsAppliedAndReachesTheRegistry,
    DirectPlusProxyFlagsReadBackAsApplied, TheBypassListReadsBackAsApplied, ALanApplyWritesTheConnectionSettingsBlob,
    TheFlagsUiOptionAnswersTheFlagsOrInvalidParameter, AnUnknownDialUpEntryIsRefused, TheSettingsChangedNotificationIsAccepted,
    TheRefreshNotificationIsAccepted, WithoutDialUpEntriesTheProbeAnswersNone, TheSettingChangeReachesEachEnumeratedWindow);

} // namespace win32::contract
