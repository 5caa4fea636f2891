#include "devcore/groups/multipath/multipath_quality.h"

#include "devcore/groups/net/socket_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace devcore {

namespace {

// Latency of one TCP connect in ms, or a negative value on failure.
double connectOnce(const std::string& host, int port, int timeoutMs)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return -1;
    auto started = std::chrono::steady_clock::now();
    double result = -1;
    for (addrinfo* ai = found; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (finishConnect(fd, ::connect(fd, ai->ai_addr, ai->ai_addrlen), timeoutMs)) {
            auto elapsed = std::chrono::steady_clock::now() - started;
            result = std::chrono::duration<double, std::milli>(elapsed).count();
            if (result <= 0)
                result = 0.001;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return result;
}

} // namespace

MultipathQuality::~MultipathQuality()
{
    std::lock_guard control(control_);
    joinWorker();
}

void MultipathQuality::joinWorker()
{
    if (worker_.joinable())
        worker_.join();
}

int32_t MultipathQuality::subscribe(std::string_view config, std::string& error)
{
    Json doc = parseJsonText(config);
    if (!doc.is_object() || !doc.value("relays", Json()).is_array() || doc["relays"].empty()) {
        error = "mirel_subscribe:config_without_relays";
        return -1;
    }
    std::vector<Relay> relays;
    for (const auto& item : doc["relays"]) {
        Json id = item.is_object() ? item.value("relay_id", Json()) : Json();
        Json address = item.is_object() ? item.value("address", Json()) : Json();
        Json port = item.is_object() ? item.value("port", Json()) : Json();
        if (!id.is_string() || id.get_ref<const std::string&>().empty() || !address.is_string() || !port.is_number_integer()
            || port.get<int64_t>() < 1 || port.get<int64_t>() > 65535) {
            error = "mirel_subscribe:invalid_relay";
            return -1;
        }
        relays.push_back(Relay { id, address, int(port.get<int64_t>()) });
    }
    std::lock_guard control(control_);
    int timeout = 1000;
    if (doc.contains("probe_timeout_ms")) {
        if (!doc["probe_timeout_ms"].is_number_integer() || doc["probe_timeout_ms"].get<int64_t>() < 1) {
            error = "mirel_subscribe:invalid_probe_timeout";
            return -1;
        }
        timeout = int(std::min<int64_t>(doc["probe_timeout_ms"].get<int64_t>(), 10000));
    }
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !measuring_; });
    }
    joinWorker();
    {
        std::lock_guard lock(mutex_);
        relays_ = std::move(relays);
        timeoutMs_ = timeout;
        selected_ = 0;
        subscribed_ = true;
        ++generation_;
    }
    startRound(false);
    return 0;
}

void MultipathQuality::startRound(bool reselect)
{
    std::vector<Relay> targets;
    uint64_t generation;
    int timeout;
    {
        std::lock_guard lock(mutex_);
        measuring_ = true;
        targets = relays_;
        generation = generation_;
        timeout = timeoutMs_;
    }
    worker_ = std::thread([this, targets, generation, timeout, reselect] {
        std::vector<double> latencies;
        for (const auto& relay : targets)
            latencies.push_back(connectOnce(relay.address, relay.port, timeout));
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            for (size_t i = 0; i < latencies.size() && i < relays_.size(); ++i) {
                if (latencies[i] >= 0) {
                    ++relays_[i].successes;
                    relays_[i].latencySum += latencies[i];
                } else {
                    ++relays_[i].failures;
                }
            }
            if (reselect) {
                // Best arm: highest success ratio, then lowest average latency.
                int best = -1;
                double bestRatio = -1, bestLatency = 0;
                for (size_t i = 0; i < relays_.size(); ++i) {
                    const auto& r = relays_[i];
                    int64_t attempts = r.successes + r.failures;
                    double ratio = attempts ? double(r.successes) / double(attempts) : 0;
                    double latency = r.successes ? r.latencySum / double(r.successes) : 1e18;
                    if (ratio > bestRatio || (ratio == bestRatio && latency < bestLatency)) {
                        best = int(i);
                        bestRatio = ratio;
                        bestLatency = latency;
                    }
                }
                selected_ = best;
            }
        }
        measuring_ = false;
        idle_.notify_all();
    });
}

Json MultipathQuality::status() const
{
    std::lock_guard lock(mutex_);
    Json arms = Json::array();
    for (size_t i = 0; i < relays_.size(); ++i) {
        const auto& r = relays_[i];
        Json arm = Json::object();
        arm["relay_id"] = r.id;
        arm["successes"] = r.successes;
        arm["failures"] = r.failures;
        if (r.successes > 0)
            arm["avg_latency_ms"] = r.latencySum / double(r.successes);
        arm["selected"] = int(i) == selected_;
        arms.push_back(arm);
    }
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["subscribed"] = subscribed_;
    doc["selected_relay_id"] = selected_ >= 0 && size_t(selected_) < relays_.size() ? Json(relays_[selected_].id) : Json();
    doc["arms"] = arms;
    return doc;
}

int32_t MultipathQuality::switchRelay(std::string& error)
{
    std::lock_guard control(control_);
    {
        std::unique_lock lock(mutex_);
        if (!subscribed_) {
            error = "mirel_switch:not_subscribed";
            return -1;
        }
        idle_.wait(lock, [this] { return !measuring_; });
    }
    joinWorker();
    startRound(true);
    return 0;
}

void MultipathQuality::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !measuring_; });
}

} // namespace devcore
