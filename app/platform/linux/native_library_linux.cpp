#include "app/platform/native_library.h"

#include <dlfcn.h>

std::shared_ptr<NativeLibrary> NativeLibrary::open(const QString& path)
{
    const QByteArray encoded = path.toLocal8Bit();
    // RTLD_LOCAL: the core's symbols stay out of the global namespace, so two builds of it
    // (the tests load variants side by side) never resolve into each other.
    void* handle = ::dlopen(encoded.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw NativeLibraryError(why ? QString::fromLocal8Bit(why) : QStringLiteral("cannot open ") + path);
    }
    return std::make_shared<NativeLibrary>(handle, path);
}

void* NativeLibrary::symbol(const char* name) const
{
    return ::dlsym(m_handle, name);
}
