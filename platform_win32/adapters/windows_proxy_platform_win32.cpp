// WindowsProxyPlatform over the Win32 calls: each call converts its values and passes on.

#include "adapters/qt_conversions.h"
#include "adapters/win32_adapters.h"
#include "app/system_net/system_net_errors.h"

namespace {

using namespace win32::qt;

class Win32WindowsProxyPlatform final : public WindowsProxyPlatform {
public:
    long regOpenKey(RegistryRoot, const QString& subkey, quint32 access, RegistryKeyHandle* key) override
    {
        return bound([&] {
            win32::Handle opened = 0;
            const long result = m_api->regOpenKey(win32::RegistryRoot::currentUser, toStd(subkey), access, &opened);
            *key = opened;
            return result;
        });
    }
    long regQueryValue(RegistryKeyHandle key, const QString& name, quint32* type, QByteArray* buffer, quint32* size) override
    {
        return bound([&] {
            win32::Bytes bytes;
            const long result = m_api->regQueryValue(key, toStd(name), type, buffer ? &bytes : nullptr, size);
            if (buffer)
                *buffer = toQt(bytes);
            return result;
        });
    }
    long regSetValue(RegistryKeyHandle key, const QString& name, quint32 type, const QByteArray& data) override
    {
        return bound([&] { return m_api->regSetValue(key, toStd(name), type, toStd(data)); });
    }
    long regDeleteValue(RegistryKeyHandle key, const QString& name) override
    {
        return bound([&] { return m_api->regDeleteValue(key, toStd(name)); });
    }
    long regCloseKey(RegistryKeyHandle key) override
    {
        return bound([&] { return m_api->regCloseKey(key); });
    }
    bool internetQueryPerConnectionOptions(const std::optional<QString>& connection, QList<PerConnectionOption>& options) override
    {
        return bound([&] {
            std::vector<win32::PerConnectionOption> values = toStd(options);
            const bool ok = m_api->internetQueryPerConnectionOptions(toStd(connection), values);
            options = toQt(values);
            return ok;
        });
    }
    bool internetSetPerConnectionOptions(const std::optional<QString>& connection, const QList<PerConnectionOption>& options) override
    {
        return bound([&] { return m_api->internetSetPerConnectionOptions(toStd(connection), toStd(options)); });
    }
    bool internetSetOption(quint32 option) override
    {
        return bound([&] { return m_api->internetSetOption(option); });
    }
    quint32 lastError() override
    {
        return bound([&] { return m_api->lastError(); });
    }
    quint64 tickCountMs() override
    {
        return bound([&] { return m_api->tickCountMs(); });
    }
    QList<WindowHandle> enumTopLevelWindows() override
    {
        return bound([&] {
            QList<WindowHandle> windows;
            for (const win32::Handle window : m_api->enumTopLevelWindows())
                windows << window;
            return windows;
        });
    }
    void sendSettingChange(WindowHandle window, const QString& area, quint32 flags, quint32 timeoutMs) override
    {
        bound([&] {
            m_api->sendSettingChange(window, toStd(area), flags, timeoutMs);
            return 0;
        });
    }
    quint32 rasEnumEntries(QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count) override
    {
        return bound([&] {
            std::vector<win32::RasEntryNameRecord> records = buffer ? toStd(*buffer) : std::vector<win32::RasEntryNameRecord>();
            const quint32 result = m_api->rasEnumEntries(buffer ? &records : nullptr, size, count);
            if (buffer)
                *buffer = toQt(records);
            return result;
        });
    }

private:
    // A library or function that cannot be bound is the interface's NativeBindingError.
    template <typename F> static auto bound(F call) -> decltype(call())
    {
        try {
            return call();
        } catch (const win32::BindingError& error) {
            throw NativeBindingError(QString::fromUtf8(error.what()));
        }
    }

    std::unique_ptr<win32::ProxyApi> m_api = win32::makeSystemProxyApi();
};

} // namespace

std::unique_ptr<WindowsProxyPlatform> makeWin32WindowsProxyPlatform()
{
    return std::make_unique<Win32WindowsProxyPlatform>();
}
