// The core library opened by path, with typed access to its exports and core-owned strings
// taken and released through zyn_frs.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

class CoreLibrary {
public:
    explicit CoreLibrary(const char* path)
        : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (!handle_)
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        frs_ = fn<void (*)(char*)>("zyn_frs");
    }
    CoreLibrary(const CoreLibrary&) = delete;
    CoreLibrary& operator=(const CoreLibrary&) = delete;
    // The core is never unloaded, as the client never unloads it.

    template <typename F> F fn(const char* name) const
    {
        void* symbol = dlsym(handle_, name);
        if (!symbol)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F>(symbol);
    }

    // Takes a core-owned string: its text, released at once; "<null>" for a null pointer.
    std::string take(char* text) const
    {
        if (!text)
            return "<null>";
        std::string out(text);
        frs_(text);
        return out;
    }

    std::string lastError() const { return take(fn<char* (*)()>("zyn_last_error")()); }

private:
    void* handle_;
    void (*frs_)(char*) = nullptr;
};
