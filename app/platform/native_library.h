#pragma once

// The operating system's dynamic-library loader: open a library by path, look up an
// exported symbol. A library opened here is never closed: the core is loaded once per
// process, and a worker stuck inside it must still find its code mapped.
//
// Threads: reentrant. Every worker opens its own handle; opening a path that is already
// loaded hands out the same loaded copy.

#include "app/runtime/app_error.h"

#include <QString>

#include <memory>

// The library cannot be opened (missing file, not a library, unresolved dependencies).
class NativeLibraryError : public AppError {
public:
    explicit NativeLibraryError(const QString& message)
        : AppError(QStringLiteral("native_library_open"), message)
    {
    }
};

// A symbol the caller requires is not exported.
class MissingExportError : public AppError {
public:
    explicit MissingExportError(const QString& name)
        : AppError(QStringLiteral("native_export_missing"), QStringLiteral("undefined symbol: ") + name)
        , m_name(name)
    {
    }
    const QString& name() const { return m_name; }

private:
    QString m_name;
};

class NativeLibrary {
public:
    // Opens the library at path (a name without a slash would go to the system's search,
    // which the core loader never asks for). Throws NativeLibraryError.
    static std::shared_ptr<NativeLibrary> open(const QString& path);

    // The exported symbol, or nullptr when the library does not export it.
    void* symbol(const char* name) const;

    // The symbol as a function of type F; throws MissingExportError when it is absent.
    template <typename F> F require(const char* name) const
    {
        void* address = symbol(name);
        if (!address)
            throw MissingExportError(QString::fromLatin1(name));
        return reinterpret_cast<F>(address);
    }

    // The symbol as a function of type F, or nullptr.
    template <typename F> F find(const char* name) const { return reinterpret_cast<F>(symbol(name)); }

    const QString& path() const { return m_path; }

    explicit NativeLibrary(void* handle, QString path)
        : m_handle(handle)
        , m_path(std::move(path))
    {
    }

private:
    void* m_handle;
    QString m_path;
};
