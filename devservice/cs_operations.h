#pragma once

// The customer-service chat: one open session per account ("cs.open", which keeps the
// diagnostics it was sent), its history after a seq ("cs.history": the newest 200 messages at
// most, with the status "open", "agent", "ai", "resolved" or "closed"), text and picture
// messages ("cs.send", "cs.send_image" with base64, "cs.get_image"), and the picture endpoint
// "/api/v3/client/cs/image": POST uploads the raw bytes under an idempotency key (the same key
// and picture answer the same seq again), GET answers one message's picture. Both need a live
// session token and key of the device, the tenant and a proof, HMAC-SHA256 under the UTF-8 of
// the hex SHA-256 of the session key over a label and the length-prefixed identity fields; the
// upload's answer is a sealed envelope of {"c", "m", "d": {"seq"}, "operation_receipt"}.
//
// Test control: POST /control/cs/reply {"text", "role"?, "status"?, "session_uuid"?, "count"?}
// posts a support message (count times, once unless told) into the account's newest session;
// POST /control/cs/end {"status"?} ends it ("resolved" unless told); POST /control/cs
// {"fail_uploads_4091": n, "delay_ms": n} makes the next n uploads answer 4091 and holds
// "cs.open" and "cs.history" answers; GET /control/cs lists the sessions, the diagnostics of
// every "cs.open" and every upload; GET /control/cs/last-image answers the newest stored
// picture's bytes; DELETE /control/cs forgets everything.
//
// Threads: server threads; one mutex guards the chat.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class CsOperations {
public:
    static constexpr size_t kImageLimit = 5242880;
    // The most messages one "cs.history" answer carries: the newest ones after "since".
    static constexpr std::ptrdiff_t kHistoryPageMessages = 200;
    static constexpr size_t kUploadBodyLimit = 5246976;

    CsOperations(ServiceState& state, SessionRegistry& sessions);

    void install(OperationRegistry& registry);
    void installRoutes(httplib::Server& api);
    void installControl(httplib::Server& control);

    // The proof a client sends: label (with its NUL) and fields as the transcript.
    static std::string proof(std::string_view label, const std::vector<std::string>& fields, std::string_view sessionKey);

private:
    struct Message {
        int64_t seq = 0;
        std::string role;
        std::string contentType;
        std::optional<std::string> text;
        std::string createdAt;
    };
    struct ChatSession {
        std::string uuid;
        std::string accountId;
        std::string status = "open";
        std::vector<Message> messages;
        std::map<int64_t, std::string> images;
        int64_t nextSeq = 1;
    };
    struct Upload {
        std::string sessionUuid;
        std::string operationId;
        int64_t createdAt = 0;
        std::string sha256;
        size_t size = 0;
        int64_t seq = 0;
        int code = 0;
    };

    OperationResult open(OperationContext& ctx, const DevSession& session);
    OperationResult history(OperationContext& ctx, const DevSession& session);
    OperationResult send(OperationContext& ctx, const DevSession& session);
    OperationResult sendImage(OperationContext& ctx, const DevSession& session);
    OperationResult getImage(OperationContext& ctx, const DevSession& session);
    void serveImage(const httplib::Request& req, httplib::Response& res);

    // Caller holds mutex_.
    ChatSession* sessionOf(const std::string& uuid, const std::string& accountId);
    ChatSession* newestOf(const std::string& accountId);
    int64_t append(ChatSession& chat, const std::string& role, const std::string& type, std::optional<std::string> text);
    void holdAnswer();

    ServiceState& state_;
    SessionRegistry& sessions_;
    std::mutex mutex_;
    std::map<std::string, ChatSession> chats_;
    std::vector<std::string> order_; // uuids, oldest first
    std::vector<Json> opens_;
    std::vector<Upload> uploads_;
    std::map<std::string, Upload> finishedUploads_; // by device + idempotency key
    std::string lastImage_;
    int failUploads4091_ = 0;
    int64_t delayMs_ = 0;
};

} // namespace devservice
