#include "devservice/cs_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"
#include "devservice/service_crypto.h"
#include "devservice/wire_format.h"

#include "protocol/cs_image_proof_labels.h"

#include <algorithm>
#include <ctime>
#include <ranges>

namespace devservice {

namespace {

const char* const kImageRoute = "/api/v3/client/cs/image";
constexpr int kNoSuchSessionCode = 4004;
constexpr int kSessionEndedCode = 4005;
constexpr int kIdempotencyConflictCode = 4090;
constexpr int kInProgressCode = 4091;

std::string isoTime(int64_t seconds)
{
    const std::time_t t = std::time_t(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string newUuid()
{
    Bytes b = randomBytes(16);
    b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
    b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
    const std::string hex = hexEncode(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

bool ended(const std::string& status)
{
    return status == "resolved" || status == "closed";
}

} // namespace

CsOperations::CsOperations(ServiceState& state, SessionRegistry& sessions)
    : state_(state)
    , sessions_(sessions)
{
}

std::string CsOperations::proof(std::string_view label, const std::vector<std::string>& fields, std::string_view sessionKey)
{
    std::string transcript(label);
    for (const std::string& field : fields) {
        const uint32_t n = uint32_t(field.size());
        transcript.push_back(char(n >> 24));
        transcript.push_back(char(n >> 16));
        transcript.push_back(char(n >> 8));
        transcript.push_back(char(n));
        transcript += field;
    }
    return hexEncode(hmacSha256(envelopeHmacKey(sessionKey), transcript));
}

CsOperations::ChatSession* CsOperations::sessionOf(const std::string& uuid, const std::string& accountId)
{
    auto it = chats_.find(uuid);
    return it != chats_.end() && it->second.accountId == accountId ? &it->second : nullptr;
}

CsOperations::ChatSession* CsOperations::newestOf(const std::string& accountId)
{
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        ChatSession& chat = chats_.at(*it);
        if (accountId.empty() || chat.accountId == accountId)
            return &chat;
    }
    return nullptr;
}

int64_t CsOperations::append(ChatSession& chat, const std::string& role, const std::string& type, std::optional<std::string> text)
{
    const int64_t seq = chat.nextSeq++;
    chat.messages.push_back(Message { seq, role, type, std::move(text), isoTime(state_.now()) });
    return seq;
}

void CsOperations::holdAnswer()
{
    int64_t delay = 0;
    {
        std::lock_guard lock(mutex_);
        delay = delayMs_;
    }
    if (delay > 0)
        state_.interruptibleDelay(delay);
}

OperationResult CsOperations::open(OperationContext& ctx, const DevSession& session)
{
    holdAnswer();
    std::lock_guard lock(mutex_);
    Json record = ctx.params;
    record["account_id"] = session.accountId;
    opens_.push_back(record);
    ChatSession* chat = newestOf(session.accountId);
    if (!chat || ended(chat->status)) {
        ChatSession fresh;
        fresh.uuid = newUuid();
        fresh.accountId = session.accountId;
        order_.push_back(fresh.uuid);
        chat = &(chats_[fresh.uuid] = std::move(fresh));
    }
    OperationResult r;
    r.data = { { "session_uuid", chat->uuid }, { "status", chat->status } };
    return r;
}

OperationResult CsOperations::history(OperationContext& ctx, const DevSession& session)
{
    holdAnswer();
    std::lock_guard lock(mutex_);
    ChatSession* chat = sessionOf(textParam(ctx.params, "session_uuid"), session.accountId);
    if (!chat)
        return refuse(kNoSuchSessionCode, "session not found");
    const auto since = ctx.params.find("since");
    const int64_t after = since != ctx.params.end() && since->is_number_integer() ? since->get<int64_t>() : 0;
    // A long backlog is answered with its newest messages only, as many as a client keeps.
    auto from = std::find_if(chat->messages.begin(), chat->messages.end(), [after](const Message& m) { return m.seq > after; });
    if (chat->messages.end() - from > kHistoryPageMessages)
        from = chat->messages.end() - kHistoryPageMessages;
    Json messages = Json::array();
    for (const Message& m : std::ranges::subrange(from, chat->messages.end())) {
        messages.push_back({ { "seq", m.seq }, { "role", m.role }, { "content_type", m.contentType },
            { "text", m.text ? Json(*m.text) : Json() }, { "created_at", m.createdAt } });
    }
    OperationResult r;
    r.data = { { "messages", messages }, { "status", chat->status } };
    return r;
}

OperationResult CsOperations::send(OperationContext& ctx, const DevSession& session)
{
    const std::string text = textParam(ctx.params, "text");
    if (text.empty())
        return refuse(kBadParamsCode, "text is required");
    std::lock_guard lock(mutex_);
    ChatSession* chat = sessionOf(textParam(ctx.params, "session_uuid"), session.accountId);
    if (!chat)
        return refuse(kNoSuchSessionCode, "session not found");
    if (ended(chat->status))
        return refuse(kSessionEndedCode, "session ended");
    OperationResult r;
    r.data = { { "seq", append(*chat, "user", "text", text) } };
    return r;
}

OperationResult CsOperations::sendImage(OperationContext& ctx, const DevSession& session)
{
    const std::optional<Bytes> image = base64Decode(textParam(ctx.params, "image_b64"));
    if (!image || image->empty() || image->size() > kImageLimit)
        return refuse(kBadParamsCode, "image_b64 is required");
    std::lock_guard lock(mutex_);
    ChatSession* chat = sessionOf(textParam(ctx.params, "session_uuid"), session.accountId);
    if (!chat)
        return refuse(kNoSuchSessionCode, "session not found");
    if (ended(chat->status))
        return refuse(kSessionEndedCode, "session ended");
    const int64_t seq = append(*chat, "user", "image", std::nullopt);
    chat->images[seq] = *image;
    lastImage_ = *image;
    OperationResult r;
    r.data = { { "seq", seq } };
    return r;
}

OperationResult CsOperations::getImage(OperationContext& ctx, const DevSession& session)
{
    std::lock_guard lock(mutex_);
    ChatSession* chat = sessionOf(textParam(ctx.params, "session_uuid"), session.accountId);
    if (!chat)
        return refuse(kNoSuchSessionCode, "session not found");
    const auto seq = ctx.params.find("seq");
    const auto image = seq != ctx.params.end() && seq->is_number_integer() ? chat->images.find(seq->get<int64_t>()) : chat->images.end();
    OperationResult r;
    r.data = { { "image_b64", image == chat->images.end() ? Json() : Json(base64Encode(image->second)) } };
    return r;
}

void CsOperations::install(OperationRegistry& registry)
{
    const auto bind = [this](OperationResult (CsOperations::*handler)(OperationContext&, const DevSession&)) {
        return sessions_.guarded([this, handler](OperationContext& ctx, const DevSession& s) { return (this->*handler)(ctx, s); });
    };
    registry.add("cs.open", Operation { { kQuery }, true, bind(&CsOperations::open) });
    registry.add("cs.history", Operation { { kQuery }, true, bind(&CsOperations::history) });
    registry.add("cs.send", Operation { { kQuery }, true, bind(&CsOperations::send) });
    registry.add("cs.send_image", Operation { { kQuery }, true, bind(&CsOperations::sendImage) });
    registry.add("cs.get_image", Operation { { kQuery }, true, bind(&CsOperations::getImage) });
}

void CsOperations::serveImage(const httplib::Request& req, httplib::Response& res)
{
    runExchange(state_, kImageRoute, req, res, [&](Exchange& ex) {
        ex.log["body"] = std::to_string(req.body.size()) + " bytes";
        const std::string auth = req.get_header_value("Authorization");
        const std::string device = req.get_header_value("X-Device-ID");
        const std::string keyId = req.get_header_value("X-Key-ID");
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        const std::optional<DevSession> session = sessions_.find(Json(token), device);
        std::string key;
        {
            std::lock_guard lock(state_.mutex());
            const auto it = state_.keys.find(keyId);
            if (it != state_.keys.end() && !it->second.revoked && it->second.deviceId == device)
                key = it->second.aesKey;
        }
        if (!session || key.empty())
            return sendJson(ex.res, Json { { "error", "unauthorized" } }, 401);
        const std::string airport = req.get_header_value("X-Airport-ID");
        if (airport != state_.airportId())
            return sendJson(ex.res, Json { { "error", "wrong tenant" } }, 403);
        const std::string uuid = req.get_header_value("X-CS-Session-UUID");
        const std::string sent = req.get_header_value("X-CS-Image-Proof");

        if (req.method == "GET") {
            const std::string seqText = req.get_header_value("X-CS-Seq");
            const std::string expected = proof(std::string_view(kCsImageDownloadProofLabel, sizeof kCsImageDownloadProofLabel),
                { airport, device, keyId, token, uuid, seqText }, key);
            if (!constantTimeEquals(expected, sent))
                return sendJson(ex.res, Json { { "error", "proof mismatch" } }, 403);
            std::lock_guard lock(mutex_);
            ChatSession* chat = sessionOf(uuid, session->accountId);
            int64_t seq = 0;
            try {
                seq = std::stoll(seqText);
            } catch (...) {
                return sendJson(ex.res, Json { { "error", "bad seq" } }, 400);
            }
            const auto image = chat ? chat->images.find(seq) : std::map<int64_t, std::string>::iterator();
            if (!chat || image == chat->images.end())
                return sendJson(ex.res, Json { { "error", "no such image" } }, 404);
            ex.res.status = 200;
            ex.res.set_content(image->second, "application/octet-stream");
            return;
        }

        const std::string operationId = req.get_header_value("Idempotency-Key");
        const std::string createdText = req.get_header_value("X-Client-Operation-Created-At");
        if (req.get_header_value("X-Client-Operation-Receipt") != "completed-v1" || !isCanonicalUuid(operationId) || createdText.empty())
            return sendJson(ex.res, Json { { "error", "bad operation headers" } }, 400);
        if (req.body.empty() || req.body.size() > kImageLimit)
            return sendJson(ex.res, Json { { "error", "image size" } }, 413);
        const std::string sha = hexEncode(sha256(req.body));
        const std::string expected = proof(std::string_view(kCsImageUploadProofLabel, sizeof kCsImageUploadProofLabel),
            { airport, device, keyId, token, operationId, createdText, uuid, sha }, key);
        if (!constantTimeEquals(expected, sent))
            return sendJson(ex.res, Json { { "error", "proof mismatch" } }, 403);
        int64_t createdAt = 0;
        try {
            createdAt = std::stoll(createdText);
        } catch (...) {
            return sendJson(ex.res, Json { { "error", "bad operation headers" } }, 400);
        }

        Json inner;
        const Json receipt = { { "state", "completed" }, { "id", operationId }, { "created_at", createdAt } };
        {
            std::lock_guard lock(mutex_);
            const std::string idempotency = device + "/" + operationId;
            ChatSession* chat = sessionOf(uuid, session->accountId);
            Upload upload { uuid, operationId, createdAt, sha, req.body.size(), 0, 0 };
            if (failUploads4091_ > 0) {
                --failUploads4091_;
                upload.code = kInProgressCode;
                inner = { { "c", kInProgressCode }, { "m", "operation in progress" }, { "d", nullptr }, { "operation_receipt", receipt } };
            } else if (const auto done = finishedUploads_.find(idempotency); done != finishedUploads_.end()) {
                if (done->second.sha256 != sha || done->second.sessionUuid != uuid) {
                    upload.code = kIdempotencyConflictCode;
                    inner = { { "c", kIdempotencyConflictCode }, { "m", "idempotency key reused" }, { "d", nullptr } };
                } else {
                    upload.seq = done->second.seq;
                    inner = { { "c", 0 }, { "m", "ok" }, { "d", { { "seq", upload.seq } } }, { "operation_receipt", receipt } };
                }
            } else if (!chat) {
                upload.code = kNoSuchSessionCode;
                inner = { { "c", kNoSuchSessionCode }, { "m", "session not found" }, { "d", nullptr } };
            } else if (ended(chat->status)) {
                upload.code = kSessionEndedCode;
                inner = { { "c", kSessionEndedCode }, { "m", "session ended" }, { "d", nullptr } };
            } else {
                upload.seq = append(*chat, "user", "image", std::nullopt);
                chat->images[upload.seq] = req.body;
                lastImage_ = req.body;
                finishedUploads_[idempotency] = upload;
                inner = { { "c", 0 }, { "m", "ok" }, { "d", { { "seq", upload.seq } } }, { "operation_receipt", receipt } };
            }
            uploads_.push_back(upload);
        }
        ex.log["decrypted"] = inner;
        sendJson(ex.res, sealEnvelope(key, inner.dump(), randomBytes(12), state_.now()));
    });
}

void CsOperations::installRoutes(httplib::Server& api)
{
    api.Post(kImageRoute, [this](const httplib::Request& req, httplib::Response& res) { serveImage(req, res); });
    api.Get(kImageRoute, [this](const httplib::Request& req, httplib::Response& res) { serveImage(req, res); });
}

void CsOperations::installControl(httplib::Server& control)
{
    control.Post("/control/cs/reply", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return sendJson(res, Json { { "error", "text is required" } }, 400);
        const std::string role = body.value("role", std::string("agent"));
        std::lock_guard lock(mutex_);
        ChatSession* chat = nullptr;
        if (body.contains("session_uuid") && body["session_uuid"].is_string()) {
            const auto it = chats_.find(body["session_uuid"].get<std::string>());
            chat = it == chats_.end() ? nullptr : &it->second;
        } else {
            chat = newestOf({});
        }
        if (!chat)
            return sendJson(res, Json { { "error", "no chat session" } }, 404);
        chat->status = body.value("status", role == "ai" ? std::string("ai") : std::string("agent"));
        const Json countValue = body.value("count", Json(1));
        const int64_t count = countValue.is_number_integer() ? countValue.get<int64_t>() : 1;
        int64_t seq = 0;
        for (int64_t i = 0; i < std::max<int64_t>(count, 1); ++i)
            seq = append(*chat, role, "text", body["text"].get<std::string>());
        sendJson(res, Json { { "seq", seq }, { "session_uuid", chat->uuid } });
    });
    control.Post("/control/cs/end", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        std::lock_guard lock(mutex_);
        ChatSession* chat = newestOf({});
        if (!chat)
            return sendJson(res, Json { { "error", "no chat session" } }, 404);
        chat->status = body.is_object() ? body.value("status", std::string("resolved")) : std::string("resolved");
        sendJson(res, Json { { "session_uuid", chat->uuid }, { "status", chat->status } });
    });
    control.Post("/control/cs", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        if (body.contains("fail_uploads_4091"))
            failUploads4091_ = body["fail_uploads_4091"].get<int>();
        if (body.contains("delay_ms"))
            delayMs_ = body["delay_ms"].get<int64_t>();
        sendJson(res, Json { { "fail_uploads_4091", failUploads4091_ }, { "delay_ms", delayMs_ } });
    });
    control.Get("/control/cs", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json sessions = Json::array();
        for (const std::string& uuid : order_) {
            const ChatSession& chat = chats_.at(uuid);
            Json messages = Json::array();
            for (const Message& m : chat.messages)
                messages.push_back(
                    { { "seq", m.seq }, { "role", m.role }, { "content_type", m.contentType }, { "text", m.text ? Json(*m.text) : Json() },
                        { "image_bytes", chat.images.count(m.seq) ? chat.images.at(m.seq).size() : 0 } });
            sessions.push_back(
                { { "session_uuid", uuid }, { "account_id", chat.accountId }, { "status", chat.status }, { "messages", messages } });
        }
        Json uploads = Json::array();
        for (const Upload& u : uploads_)
            uploads.push_back({ { "session_uuid", u.sessionUuid }, { "operation_id", u.operationId }, { "created_at", u.createdAt },
                { "sha256", u.sha256 }, { "size", u.size }, { "seq", u.seq }, { "code", u.code } });
        sendJson(res, Json { { "sessions", sessions }, { "opens", opens_ }, { "uploads", uploads } });
    });
    control.Get("/control/cs/last-image", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (lastImage_.empty())
            return sendJson(res, Json { { "error", "no image" } }, 404);
        res.status = 200;
        res.set_content(lastImage_, "application/octet-stream");
    });
    control.Delete("/control/cs", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        chats_.clear();
        order_.clear();
        opens_.clear();
        uploads_.clear();
        finishedUploads_.clear();
        lastImage_.clear();
        failUploads4091_ = 0;
        delayMs_ = 0;
        sendJson(res, Json::object());
    });
}

} // namespace devservice
