#include "devservice/wire_format.h"

#include <algorithm>
#include <map>

namespace devservice {

std::string envelopeHmacKey(std::string_view sessionKey)
{
    return hexEncode(sha256(sessionKey));
}

std::string envelopeSignature(std::string_view sessionKey, std::string_view e, std::string_view i, std::string_view g, int64_t timestamp)
{
    std::string signedText;
    signedText.append(e).append(i).append(g).append(std::to_string(timestamp));
    return hexEncode(hmacSha256(envelopeHmacKey(sessionKey), signedText));
}

Json sealEnvelope(std::string_view sessionKey, std::string_view plaintext, std::string_view nonce, int64_t timestamp)
{
    GcmSealed sealed = aesGcmSeal(sessionKey, nonce, plaintext);
    std::string e = base64Encode(sealed.ciphertext);
    std::string i = base64Encode(nonce);
    std::string g = base64Encode(sealed.tag);
    Json env = Json::object();
    env["encrypted_data"] = e;
    env["iv"] = i;
    env["tag"] = g;
    env["timestamp"] = timestamp;
    env["signature"] = envelopeSignature(sessionKey, e, i, g, timestamp);
    return env;
}

OpenedEnvelope openEnvelope(std::string_view sessionKey, const Json& env, int64_t now)
{
    OpenedEnvelope out;
    auto fail = [&](EnvelopeFault f, std::string d) {
        out.fault = f;
        out.detail = std::move(d);
        return out;
    };
    if (!env.is_object())
        return fail(EnvelopeFault::malformed, "envelope is not an object");
    for (const char* k : { "encrypted_data", "iv", "tag", "timestamp", "signature" })
        if (!env.contains(k))
            return fail(EnvelopeFault::malformed, std::string("missing ") + k);
    const Json& ts = env["timestamp"];
    if (!ts.is_number_integer())
        return fail(EnvelopeFault::malformed, "timestamp is not an integer");
    if (!env["encrypted_data"].is_string() || !env["iv"].is_string() || !env["tag"].is_string() || !env["signature"].is_string())
        return fail(EnvelopeFault::malformed, "envelope fields are not texts");
    int64_t t = ts.get<int64_t>();
    if (t > now + kFreshnessWindowSeconds || t < now - kFreshnessWindowSeconds)
        return fail(EnvelopeFault::stale, "timestamp outside the freshness window");
    const std::string& e = env["encrypted_data"].get_ref<const std::string&>();
    const std::string& i = env["iv"].get_ref<const std::string&>();
    const std::string& g = env["tag"].get_ref<const std::string&>();
    std::string sig = env["signature"].get<std::string>();
    std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return std::tolower(c); });
    auto sigBytes = hexDecode(sig);
    auto expected = *hexDecode(envelopeSignature(sessionKey, e, i, g, t));
    if (sig.empty() || !sigBytes || !constantTimeEquals(*sigBytes, expected))
        return fail(EnvelopeFault::badSignature, "signature mismatch");
    out.signature = sig;
    auto ct = base64Decode(e);
    auto nonce = base64Decode(i);
    auto tag = base64Decode(g);
    if (!ct || !nonce || !tag)
        return fail(EnvelopeFault::malformed, "envelope fields are not base64");
    if (nonce->size() != 12)
        return fail(EnvelopeFault::malformed, "iv is not 12 bytes");
    if (tag->size() != 16)
        return fail(EnvelopeFault::malformed, "tag is not 16 bytes");
    auto plain = aesGcmOpen(sessionKey, *nonce, *ct, *tag);
    if (!plain)
        return fail(EnvelopeFault::undecryptable, "decryption failed");
    out.plaintext = std::move(*plain);
    out.nonce = std::move(*nonce);
    return out;
}

namespace {

// Decodes one UTF-8 code point; -1 on a malformed or truncated sequence.
long nextCodePoint(std::string_view s, size_t& i)
{
    unsigned char c = s[i];
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0) || i + extra > s.size() - 1)
        return -1;
    long cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char n = s[i + k];
        if ((n & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (n & 0x3F);
    }
    i += extra + 1;
    return cp;
}

bool isSpace(long cp)
{
    return (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028
        || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void appendField(std::string& out, std::string_view field)
{
    uint32_t n = static_cast<uint32_t>(field.size());
    out += char(n >> 24);
    out += char((n >> 16) & 0xFF);
    out += char((n >> 8) & 0xFF);
    out += char(n & 0xFF);
    out.append(field);
}

} // namespace

bool isTrimmedToken(std::string_view s, size_t maxBytes)
{
    if (s.empty() || s.size() > maxBytes)
        return false;
    long first = -1, last = -1;
    for (size_t i = 0; i < s.size();) {
        long cp = nextCodePoint(s, i);
        if (cp < 0)
            return false;
        if (cp <= 31 || (cp >= 127 && cp <= 159))
            return false;
        if (first < 0)
            first = cp;
        last = cp;
    }
    return !isSpace(first) && !isSpace(last);
}

bool isCanonicalUuid(std::string_view s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        if (dash != (c == '-'))
            return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<std::string> keyRefreshTranscript(const RefreshTranscriptFields& f)
{
    if (!isTrimmedToken(f.airportId, 128) || !isTrimmedToken(f.deviceId, 64) || !isTrimmedToken(f.currentKeyId, 64) || f.publicKey.empty()
        || f.publicKey.size() > 16384 || !isCanonicalUuid(f.operationId) || f.operationCreatedAt <= 0 || f.timestamp <= 0)
        return std::nullopt;
    std::string out(kRefreshTranscriptLabel);
    out += '\0';
    appendField(out, f.airportId);
    appendField(out, f.deviceId);
    appendField(out, f.currentKeyId);
    appendField(out, f.publicKey);
    appendField(out, f.operationId);
    appendField(out, std::to_string(f.operationCreatedAt));
    appendField(out, std::to_string(f.timestamp));
    return out;
}

std::string refreshProof(std::string_view currentKeyId, std::string_view sessionKey, std::string_view transcript)
{
    std::string key(currentKeyId);
    key += hexEncode(sha256(sessionKey));
    return hexEncode(hmacSha256(key, transcript));
}

Json parseBoundedJson(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return Json(Json::value_t::discarded);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string canonicalJsonText(const Json& v)
{
    if (v.is_object()) {
        std::map<std::string, const Json*> sorted;
        for (auto it = v.begin(); it != v.end(); ++it)
            sorted[it.key()] = &it.value();
        std::string out = "{";
        bool first = true;
        for (auto& [k, val] : sorted) {
            if (!first)
                out += ',';
            first = false;
            out += Json(k).dump();
            out += ':';
            out += canonicalJsonText(*val);
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i)
                out += ',';
            out += canonicalJsonText(v[i]);
        }
        return out + "]";
    }
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace devservice
