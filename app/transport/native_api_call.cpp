#include "app/transport/native_api_call.h"

#include "app/platform/crypto.h"
#include "app/transport/reply_format_error.h"
#include "app/transport/transport_state_error.h"

#include <QFile>
#include <QStringDecoder>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using RequestFn = char* (*)(const std::uint8_t*, std::size_t);
using VerifyFn = std::int32_t (*)(const std::uint8_t*, std::size_t);
using FreeFn = void (*)(char*);

// The core library is never unloaded, so the handle is not closed.
void* openLibrary(const QString& path)
{
    if (path == QLatin1String("process"))
        return dlopen(nullptr, RTLD_NOW);
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

// A natively allocated copy of the request that is wiped and freed on every way out.
class NativeBuffer {
public:
    explicit NativeBuffer(const QByteArray& bytes)
        : m_size(std::size_t(bytes.size()))
        , m_data(static_cast<std::uint8_t*>(std::malloc(m_size ? m_size : 1)))
    {
        if (!m_data)
            throw TransportStateError(QStringLiteral("API native request buffer unavailable"));
        if (m_size)
            std::memcpy(m_data, bytes.constData(), m_size);
    }
    ~NativeBuffer()
    {
        Crypto::wipe(m_data, m_size);
        std::free(m_data);
    }
    NativeBuffer(const NativeBuffer&) = delete;
    NativeBuffer& operator=(const NativeBuffer&) = delete;
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::size_t m_size;
    std::uint8_t* m_data;
};

template <typename Fn> Fn lookup(void* library, const char* name)
{
    void* symbol = library ? dlsym(library, name) : nullptr;
    Fn fn = nullptr;
    static_assert(sizeof(fn) == sizeof(symbol));
    std::memcpy(&fn, &symbol, sizeof(fn));
    return fn;
}

} // namespace

std::optional<QString> NativeApiCall::request(const QString& libraryPath, const QByteArray& requestText)
{
    void* library = openLibrary(libraryPath);
    const auto call = lookup<RequestFn>(library, requestExport);
    const auto release = lookup<FreeFn>(library, "zyn_frs");
    if (!call)
        return std::nullopt;
    NativeBuffer buffer(requestText);
    char* result = call(buffer.data(), buffer.size());
    if (!result)
        throw TransportStateError(QStringLiteral("API native result missing"));
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = strict.decode(QByteArrayView(result, qsizetype(std::strlen(result))));
    const bool bad = strict.hasError();
    if (release)
        release(result);
    if (bad)
        throw ReplyFormatError(QStringLiteral("API native result is not UTF-8"));
    return text;
}

std::optional<int> NativeApiCall::verify(const QString& libraryPath, const QByteArray& requestText)
{
    void* library = openLibrary(libraryPath);
    const auto call = lookup<VerifyFn>(library, verifyExport);
    if (!call)
        return std::nullopt;
    NativeBuffer buffer(requestText);
    return int(call(buffer.data(), buffer.size()));
}
