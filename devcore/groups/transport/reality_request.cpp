#include "devcore/groups/transport/reality_request.h"

#include "devcore/groups/net/socket_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace devcore {

namespace {

using Clock = std::chrono::steady_clock;

Json failure(const std::string& code, bool mayHaveSent, const std::string& message)
{
    Json error = Json::object();
    error["code"] = code;
    error["may_have_sent"] = mayHaveSent;
    error["message"] = message;
    return Json { { "error", error } };
}

bool decodeBase64(const std::string& text, std::string& out)
{
    if (text.size() % 4 != 0)
        return false;
    out.assign(text.size() / 4 * 3, '\0');
    int n = text.empty() ? 0
                         : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return false;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(size_t(n) - pad);
    return true;
}

std::string encodeBase64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(std::max(n, 0)));
    return out;
}

bool splitAddress(const std::string& text, std::string& host, std::string& port)
{
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return !host.empty() && !port.empty() && std::all_of(port.begin(), port.end(), ::isdigit);
}

int64_t msLeft(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

int connectWithin(const std::string& host, const std::string& port, Clock::time_point deadline)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int result = -1;
    for (addrinfo* ai = found; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        const int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (finishConnect(fd, rc, int(std::max<int64_t>(msLeft(deadline), 0)))) {
            result = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
}

// Waits for the SSL call to make progress; false on time-out or a hard error.
bool waitFor(SSL* ssl, int rc, int fd, Clock::time_point deadline)
{
    int err = SSL_get_error(ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events)
        return false;
    int left = int(std::max<int64_t>(msLeft(deadline), 0));
    pollfd p { fd, events, 0 };
    return left > 0 && ::poll(&p, 1, left) == 1;
}

struct Exchange {
    int status = 0;
    Json headers = Json::object();
    std::string body;
};

// Parses a complete HTTP/1.1 response; false while more bytes are needed or on a bad head.
bool parseResponse(const std::string& raw, bool closed, bool headRequest, Exchange& out, bool& bad)
{
    bad = false;
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::string head = raw.substr(0, headEnd);
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
        bad = true;
        return false;
    }
    out.status = std::atoi(statusLine.c_str() + 9);
    out.headers = Json::object();
    int64_t length = -1;
    bool chunked = false;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? head.size() : next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        out.headers[name] = value;
        if (name == "content-length")
            length = std::atoll(value.c_str());
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos)
            chunked = true;
    }
    std::string rest = raw.substr(headEnd + 4);
    // These answers never carry a body, whatever their headers say.
    if (headRequest || out.status == 204 || out.status == 304) {
        out.body.clear();
        return true;
    }
    if (chunked) {
        std::string body;
        size_t at = 0;
        for (;;) {
            auto crlf = rest.find("\r\n", at);
            if (crlf == std::string::npos)
                return false;
            size_t size = std::strtoul(rest.substr(at, crlf - at).c_str(), nullptr, 16);
            if (size == 0) {
                out.body = body;
                return true;
            }
            if (rest.size() < crlf + 2 + size + 2)
                return false;
            body.append(rest, crlf + 2, size);
            at = crlf + 2 + size + 2;
        }
    }
    if (length >= 0) {
        if (rest.size() < size_t(length))
            return false;
        out.body = rest.substr(0, size_t(length));
        return true;
    }
    if (!closed)
        return false;
    out.body = rest;
    return true;
}

} // namespace

Json RealityRequest::perform(std::string_view requestText)
{
    auto started = Clock::now();
    Json request = parseJsonText(requestText);
    if (!request.is_object())
        return failure("invalid_request", false, "request is not a JSON object");
    const Json profile = request.value("profile", Json());
    const Json addresses = request.value("addresses", Json());
    const Json headers = request.value("headers", Json::object());
    const Json timeout = request.value("timeout_ms", Json());
    if (!profile.is_object() || !profile.value("server_name", Json()).is_string() || !addresses.is_array() || addresses.empty()
        || addresses.size() > 8 || !request.value("authority", Json()).is_string() || !request.value("method", Json()).is_string()
        || !request.value("path", Json()).is_string() || !headers.is_object() || !timeout.is_number_integer() || timeout.get<int64_t>() < 1
        || timeout.get<int64_t>() > 30000 || !request.value("body_base64", Json()).is_string())
        return failure("invalid_request", false, "request does not match its schema");
    const std::string method = request["method"];
    const std::string path = request["path"];
    const std::string authority = request["authority"];
    const std::string serverName = profile["server_name"];
    if (method.empty() || !std::all_of(method.begin(), method.end(), ::isupper) || path.empty() || path[0] != '/'
        || path.find_first_of("\r\n ") != std::string::npos || authority.find_first_of("\r\n /") != std::string::npos)
        return failure("invalid_request", false, "method, path or authority is malformed");
    std::string body;
    if (!decodeBase64(request["body_base64"], body))
        return failure("invalid_request", false, "body_base64 is not base64");
    const Json maxJson = request.value("max_response_bytes", Json(16777216));
    if (!maxJson.is_number_integer() || maxJson.get<int64_t>() < 1)
        return failure("invalid_request", false, "max_response_bytes must be a positive integer");
    int64_t maxBytes = maxJson.get<int64_t>();
    auto deadline = started + std::chrono::milliseconds(timeout.get<int64_t>());
    // The caller's absolute deadline, when given, can only shorten the wait.
    const Json absolute = request.value("deadline_unix_ms", Json());
    if (absolute.is_number_integer() && absolute.get<int64_t>() > 0) {
        int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        deadline = std::min(deadline, started + std::chrono::milliseconds(std::max<int64_t>(absolute.get<int64_t>() - nowMs, 0)));
    }
    int64_t connectBudget = request.value("connect_timeout_ms", timeout.get<int64_t>());

    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (auto& [name, value] : headers.items()) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (!value.is_string() || lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding")
            continue;
        const std::string& v = value.get_ref<const std::string&>();
        if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            return failure("invalid_request", false, "header " + name + " is malformed");
        head += name + ": " + v + "\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string wire = head + body;

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx)
        return failure("tls_unavailable", false, "no TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    if (const char* ca = std::getenv("ZYNCORE_API_CA_FILE"); ca && *ca)
        SSL_CTX_load_verify_locations(ctx.get(), ca, nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    std::string lastError = "no address could be reached";
    for (const auto& entry : addresses) {
        if (msLeft(deadline) <= 0)
            return failure("timeout", false, "the deadline passed before " + compactText(entry) + " was tried");
        std::string host, port;
        if (!entry.is_string() || !splitAddress(entry, host, port)) {
            lastError = "malformed address";
            continue;
        }
        auto connectDeadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(std::max<int64_t>(connectBudget, 1)));
        int fd = connectWithin(host, port, connectDeadline);
        if (fd < 0) {
            lastError = "connect to " + entry.get<std::string>() + " failed";
            continue;
        }
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        // SSL_set_tlsext_host_name spelt out: the macro hides a C-style cast.
        SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(serverName.c_str()));
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        in6_addr probe {};
        if (inet_pton(AF_INET, serverName.c_str(), &probe) == 1 || inet_pton(AF_INET6, serverName.c_str(), &probe) == 1)
            X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
        bool handshaken = false;
        for (;;) {
            int rc = SSL_connect(ssl.get());
            if (rc == 1) {
                handshaken = true;
                break;
            }
            if (!waitFor(ssl.get(), rc, fd, connectDeadline))
                break;
        }
        if (!handshaken) {
            long verify = SSL_get_verify_result(ssl.get());
            lastError = verify != X509_V_OK ? std::string("certificate refused: ") + X509_verify_cert_error_string(verify)
                                            : "TLS handshake with " + entry.get<std::string>() + " failed";
            ::close(fd);
            continue;
        }
        // From the first byte written on, the server may have received the request.
        size_t sent = 0;
        while (sent < wire.size()) {
            int rc = SSL_write(ssl.get(), wire.data() + sent, int(std::min<size_t>(wire.size() - sent, 1 << 20)));
            if (rc > 0) {
                sent += size_t(rc);
                continue;
            }
            if (!waitFor(ssl.get(), rc, fd, deadline)) {
                ::close(fd);
                return failure("send_failed", true, "sending the request failed");
            }
        }
        std::string raw;
        Exchange exchange;
        bool closed = false, bad = false;
        char buffer[16384];
        for (;;) {
            if (parseResponse(raw, closed, method == "HEAD", exchange, bad))
                break;
            if (bad || closed) {
                ::close(fd);
                return failure("bad_response", true, closed ? "connection closed before the response ended" : "malformed response");
            }
            int rc = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (rc > 0) {
                raw.append(buffer, size_t(rc));
                if (int64_t(raw.size()) > maxBytes + 65536) {
                    ::close(fd);
                    return failure("response_too_large", true, "response exceeds max_response_bytes");
                }
                continue;
            }
            int err = SSL_get_error(ssl.get(), rc);
            if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
                closed = true;
                continue;
            }
            if (!waitFor(ssl.get(), rc, fd, deadline)) {
                ::close(fd);
                return failure("timeout", true, "no complete response before the deadline");
            }
        }
        SSL_shutdown(ssl.get());
        ::close(fd);
        if (int64_t(exchange.body.size()) > maxBytes)
            return failure("response_too_large", true, "response exceeds max_response_bytes");
        Json response = Json::object();
        response["status"] = exchange.status;
        response["headers"] = exchange.headers;
        response["body_base64"] = encodeBase64(exchange.body);
        return Json { { "response", response } };
    }
    return failure("unreachable", false, lastError);
}

} // namespace devcore
