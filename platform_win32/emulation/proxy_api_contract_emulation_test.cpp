// The proxy contract against the emulation the Linux tests drive the Windows proxy code with,
// through a bridge to the Windows layer's interface: the same cases the Win32 calls pass
// under wine, so emulation and Windows cannot drift apart unnoticed.

#include "adapters/qt_conversions.h"
#include "contract/proxy_api_contract.h"
#include "tests/support/emulated_windows_proxy_host.h"

namespace {

using namespace win32::qt;

class EmulatedProxyApi final : public win32::ProxyApi {
public:
    explicit EmulatedProxyApi(EmulatedWindowsProxyHost& host)
        : m_host(host)
    {
    }
    long regOpenKey(win32::RegistryRoot root, const std::u16string& subkey, std::uint32_t access, win32::Handle* key) override
    {
        if (root != win32::RegistryRoot::currentUser)
            return 2; // the emulation holds the user's keys only
        RegistryKeyHandle handle = 0;
        const long result = m_host.regOpenKey(RegistryRoot::currentUser, toQt(subkey), access, &handle);
        *key = handle;
        return result;
    }
    long regQueryValue(
        win32::Handle key, const std::u16string& name, std::uint32_t* type, win32::Bytes* buffer, std::uint32_t* size) override
    {
        QByteArray bytes(buffer ? static_cast<qsizetype>(*size) : 0, '\0');
        const long result = m_host.regQueryValue(key, toQt(name), type, buffer ? &bytes : nullptr, size);
        if (buffer)
            *buffer = toStd(bytes);
        return result;
    }
    long regSetValue(win32::Handle key, const std::u16string& name, std::uint32_t type, const win32::Bytes& data) override
    {
        return m_host.regSetValue(key, toQt(name), type, toQt(data));
    }
    long regDeleteValue(win32::Handle key, const std::u16string& name) override { return m_host.regDeleteValue(key, toQt(name)); }
    long regCloseKey(win32::Handle key) override { return m_host.regCloseKey(key); }
    bool internetQueryPerConnectionOptions(
        const std::optional<std::u16string>& connection, std::vector<win32::PerConnectionOption>& options) override
    {
        QList<PerConnectionOption> values = toQt(options);
        const bool ok = m_host.internetQueryPerConnectionOptions(toQt(connection), values);
        options = toStd(values);
        return ok;
    }
    bool internetSetPerConnectionOptions(
        const std::optional<std::u16string>& connection, const std::vector<win32::PerConnectionOption>& options) override
    {
        return m_host.internetSetPerConnectionOptions(toQt(connection), toQt(options));
    }
    bool internetSetOption(std::uint32_t option) override { return m_host.internetSetOption(option); }
    std::uint32_t lastError() override { return m_host.lastError(); }
    std::uint64_t tickCountMs() override { return m_host.tickCountMs(); }
    std::vector<win32::Handle> enumTopLevelWindows() override
    {
        std::vector<win32::Handle> windows;
        for (const WindowHandle window : m_host.enumTopLevelWindows())
            windows.push_back(window);
        return windows;
    }
    void sendSettingChange(win32::Handle window, const std::u16string& area, std::uint32_t flags, std::uint32_t timeoutMs) override
    {
        m_host.sendSettingChange(window, toQt(area), flags, timeoutMs);
    }
    std::uint32_t rasEnumEntries(std::vector<win32::RasEntryNameRecord>* buffer, std::uint32_t* size, std::uint32_t* count) override
    {
        QList<RasEntryNameRecord> records = buffer ? toQt(*buffer) : QList<RasEntryNameRecord>();
        const std::uint32_t result = m_host.rasEnumEntries(buffer ? &records : nullptr, size, count);
        if (buffer)
            *buffer = toStd(records);
        return result;
    }

private:
    EmulatedWindowsProxyHost& m_host;
};

} // namespace

// Named outside any anonymous namespace: the type names the ctest cases.
class EmulatedWindows {
public:
    win32::ProxyApi& api() { return m_api; }
    void createKey(const std::u16string& subkey) { m_host.createKey(toQt(subkey)); }
    void removeKey(const std::u16string& subkey) { m_host.removeKey(toQt(subkey)); }
    std::vector<win32::Handle> addWindows(int count)
    {
        const std::size_t before = m_api.enumTopLevelWindows().size();
        m_host.addWindows(count);
        const std::vector<win32::Handle> all = m_api.enumTopLevelWindows();
        return std::vector<win32::Handle>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // The emulation counts the broadcast's messages; it does not keep their text.
    int settingChangesSeen(const std::u16string&) const { return m_host.broadcastMessages(); }
    std::optional<std::string> difference(win32::contract::Difference) const { return std::nullopt; }

private:
    EmulatedWindowsProxyHost m_host;
    EmulatedProxyApi m_api { m_host };
};

namespace win32::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Emulation, ProxyApiContract, EmulatedWindows);
} // namespace win32::contract
