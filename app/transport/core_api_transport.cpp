/*
 * Passes one HTTP exchange or one signature check to the core library as JSON text and turns the
 * answer back into C++ values. Both coroutines get the path from libraryPath(), which loads the
 * library when needed, build the text before leaving the calling thread, and await a worker that
 * makes the native call. A missing library or a missing reply ends as none in request() and as
 * false in verify().
 */
#include "app/transport/core_api_transport.h"

#include "app/runtime/worker.h"
#include "app/transport/core_library_access.h"
#include "app/transport/native_api_call.h"
#include "app/transport/reply_format_error.h"

CoreApiTransport::CoreApiTransport(CoreLibraryAccess& core)
    : m_core(core)
{
}

QCoro::Task<std::optional<QString>> CoreApiTransport::libraryPath()
{
    // Not one condition: g++ 12 resumes a dangling frame after a co_await on the right of &&
    // once the awaited load really suspends.
    if (!m_core.isInitialized()) {
        const bool loaded = co_await m_core.initialize();
        if (!loaded)
            co_return std::nullopt;
    }
    co_return m_core.libraryPath();
}

QByteArray CoreApiTransport::requestText(Json coreRequest, const QByteArray& body)
{
    // A "body" the caller left in the request is dropped, so the bytes travel only as base64 text.
    // The request must be a JSON object, since members are erased and set by name.
    coreRequest.erase("body");
    coreRequest["body_base64"] = body.toBase64().toStdString();
    return compactJson(coreRequest);
}

CoreTransportResult CoreApiTransport::readResult(const QString& text)
{
    std::optional<Json> parsed = parseJson(text.toStdString());
    if (!parsed || !parsed->is_object())
        throw ReplyFormatError(QStringLiteral("Invalid API response"));
    CoreTransportResult out;
    const auto response = parsed->find("response");
    if (response != parsed->end() && response->is_object()) {
        const auto body = response->find("body_base64");
        // The encoded length is checked before decoding, so an oversized text is never decoded.
        // The limit is the padded base64 length of a full body: 16777216 bytes make 5592406 groups
        // of three, times 4 gives 22369624 characters.
        if (body == response->end() || !body->is_string() || qint64(body->get_ref<const std::string&>().size()) > maxBodyBase64Chars)
            throw ReplyFormatError(QStringLiteral("Invalid API response body"));
        QByteArray::FromBase64Result decoded
            = QByteArray::fromBase64Encoding(QByteArray::fromStdString(body->get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw ReplyFormatError(QStringLiteral("Invalid API response body"));
        // The character limit alone is not exact: 22369624 characters without padding decode to
        // 16777218 bytes, two above maxBodyBytes.
        if (decoded.decoded.size() > maxBodyBytes)
            throw ReplyFormatError(QStringLiteral("API response body exceeds limit"));
        out.body = std::move(decoded.decoded);
        // The bytes now live in out.body alone; the JSON keeps "body" as true to mark that there
        // was one. A result without a "response" object skips this block and is passed on as
        // parsed.
        response->erase("body_base64");
        (*response)["body"] = true;
    }
    out.result = std::move(*parsed);
    return out;
}

QCoro::Task<std::optional<CoreTransportResult>> CoreApiTransport::request(Json coreRequest, QByteArray body)
{
    // Checked before the library is even loaded, so "may_have_sent" can truthfully be false.
    if (body.size() > maxBodyBytes) {
        CoreTransportResult limited;
        limited.result = Json { { "error", { { "code", "body_limit" }, { "may_have_sent", false } } } };
        co_return limited;
    }
    const std::optional<QString> path = co_await libraryPath();
    if (!path)
        co_return std::nullopt;
    const QByteArray text = requestText(std::move(coreRequest), body);
    const QString library = *path;
    // Started outside the co_await: g++ 12 destroys a lambda temporary of a co_await expression twice.
    const Future<std::optional<QString>> call = runInWorker([library, text] { return NativeApiCall::request(library, text); });
    const std::optional<QString> reply = co_await call;
    if (!reply)
        co_return std::nullopt;
    co_return readResult(*reply);
}

QCoro::Task<bool> CoreApiTransport::verify(QByteArray key, QString payload, QByteArray signature)
{
    const std::optional<QString> path = co_await libraryPath();
    if (!path)
        co_return false;
    Json keyList = Json::array();
    // Going through unsigned char keeps the numbers in 0 to 255; where char is signed, byte 0xff
    // would otherwise be written as -1.
    for (char b : key)
        keyList.push_back(int(static_cast<unsigned char>(b)));
    Json signatureList = Json::array();
    for (char b : signature)
        signatureList.push_back(int(static_cast<unsigned char>(b)));
    const QByteArray text = compactJson(Json { { "key", keyList }, { "payload", payload.toStdString() }, { "signature", signatureList } });
    const QString library = *path;
    const Future<std::optional<int>> call = runInWorker([library, text] { return NativeApiCall::verify(library, text); });
    const std::optional<int> result = co_await call;
    // Only the number 1 confirms; a missing result or another number counts as not verified.
    co_return result&& QString::number(*result) == QLatin1String("1");
}
