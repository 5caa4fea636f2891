#pragma once

// The core as the client sees it: opened by path with dlopen, every export looked up by name.
#include <cstdint>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class CoreLibrary {
public:
    explicit CoreLibrary(const std::string& path = ZYNCORE_PATH)
    {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    // Never closed, like the client's own handle.
    void* handle() const { return handle_; }

    template <typename Fn> Fn fn(const char* name) const
    {
        void* p = dlsym(handle_, name);
        if (!p)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<Fn>(p);
    }
    bool has(const char* name) const { return dlsym(handle_, name) != nullptr; }

    // Takes a core text and releases it with zyn_frs.
    std::optional<std::string> take(char* p) const
    {
        if (!p)
            return std::nullopt;
        std::string s(p);
        fn<void (*)(char*)>("zyn_frs")(p);
        return s;
    }
    std::optional<std::string> text(const char* name) const { return take(fn<char* (*)()>(name)()); }
    nlohmann::json json(const char* name) const
    {
        auto t = text(name);
        return t ? nlohmann::json::parse(*t) : nlohmann::json();
    }

    int32_t begin(const std::string& config) const { return fn<int32_t (*)(const char*)>("zyn_begin")(config.c_str()); }
    int32_t end() const { return fn<int32_t (*)()>("zyn_end")(); }
    int32_t lifecycle() const { return fn<int32_t (*)()>("zyn_lifecycle_state")(); }
    int32_t state() const { return fn<int32_t (*)()>("zyn_state")(); }
    int64_t up() const { return fn<int64_t (*)()>("zyn_qu")(); }
    int64_t down() const { return fn<int64_t (*)()>("zyn_qd")(); }
    std::string lastError() const { return text("zyn_last_error").value_or(""); }
    // The port the running engine's inbound with this tag listens on (configured as port 0).
    uint16_t listenerPort(const std::string& tag) const
    {
        const nlohmann::json caps = json("zyn_capabilities");
        for (const auto& l : caps["inbound_family"]["active_listeners"])
            if (l["tag"] == tag)
                return l["port"].get<uint16_t>();
        throw std::runtime_error("no listener " + tag);
    }
    nlohmann::json recentFlows(uint32_t limit = 100) const
    {
        return nlohmann::json::parse(*take(fn<char* (*)(uint32_t)>("zyn_query_recent_flows")(limit)));
    }

private:
    void* handle_;
};
