#pragma once

// Lenient value readers and the blocks shared by the compact outbound builders: TLS and
// REALITY settings, the handshake race, socket options and the transport blocks. Keys are
// inserted in the order the core's short-key language lists them; that order is hashed.

#include "app/runtime/json.h"

#include <cstdint>
#include <optional>
#include <string>

// Absent -> absent; integer unchanged; other numbers truncated; texts parsed; else absent.
std::optional<std::int64_t> readLenientInt(const Json* value);
// "1" "true" "yes" "on" / "0" "false" "no" "off" of the lower-cased (untrimmed) text form.
std::optional<bool> readLenientBool(const Json* value);
std::optional<bool> readLenientBoolText(const std::optional<std::string>& text);
// A list's items or a comma-separated text, trimmed, empties dropped; absent when empty.
std::optional<Json> readTextList(const Json* value);
// Only the boolean true counts.
bool isTrueValue(const Json* value);

std::optional<std::int64_t> readHandshakeRace(const Json& options);
// The "so" block; an empty object when there is nothing to send.
Json readSocketOptions(const Json& options);
// The socket-option map readSocketOptions reads from (nullptr when none).
const Json* socketOptionMap(const Json& options);
// The fragment block read from one map; empty object when none.
Json readFragmentOptions(const Json* map);

// Typed option reads: a present value of another kind throws NodeTypeError.
std::optional<std::string> optionText(const Json& options, const char* key);
std::optional<std::int64_t> optionInt(const Json& options, const char* key);

struct TlsBlockInputs {
    std::optional<std::int64_t> handshakeRace;
    std::optional<std::string> serverName;
    bool allowInsecure = false;
    std::optional<Json> alpn;
    std::optional<std::string> fingerprint;
};
// The "ts" block, or nullopt when nothing would be in it.
std::optional<Json> tlsSettingsBlock(const TlsBlockInputs& in);
// Sets "ts" in the stream settings when the block has anything in it.
void appendTlsSettings(Json& streamSettings, const TlsBlockInputs& in);
// The inputs of a node whose options carry the handshake race, sni, alpn and fp directly;
// the insecure flag only where the protocol honours it.
TlsBlockInputs tlsInputsFromOptions(const Json& options, bool readsInsecureFlag);

struct RealityInputs {
    const char* label = "";
    std::string nodeName;
    std::optional<std::string> serverName; // written only when non-empty
    const Json* fingerprint = nullptr; // written when present
    std::optional<Json> alpn;
    std::optional<std::int64_t> handshakeRace;
    bool allowInsecure = false;
};
// Checks the public key, then sets "sc": "reality" and "rs" in the stream settings.
void realityBlock(Json& streamSettings, const Json& options, const RealityInputs& in);
// The inputs of a node whose options carry sni, fp, alpn, the handshake race and the
// insecure flag directly (anytls, umbrine). Throws when "fp" is not a text.
RealityInputs realityInputsFromOptions(const char* label, const std::string& nodeName, const Json& options);

// "allowInsecure" or "skip-cert-verify" is the boolean true.
bool allowInsecureOf(const Json& options);

// Appends the transport block of the network (ws, gr, ht, xhttpSettings) to ss; returns
// false for "tcp" (the caller adds its own block) and for anything else.
bool appendTransportBlock(Json& streamSettings, const std::string& network, const Json& options);
