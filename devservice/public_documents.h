#pragma once

// The unauthenticated documents: the bootstrap "client-bootstrap@1", the client contract and
// the signed transport document "api-transport@1".

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/service_crypto.h"
#include "devservice/wire_format.h"

namespace devservice {

struct TransportSettings {
    int64_t revision = 1;
    bool enabled = false;
    int64_t expiresAt = 0; // 0: thirty days from the first signing
    bool httpsFallback = true;
    // Written over the generated payload member by member (null stays null), then removed:
    // what tests use to provoke the client's payload checks.
    Json members = Json::object();
    std::vector<std::string> dropMembers;
};

class PublicDocuments {
public:
    // Loads transport_key.pem from the state directory, or makes and writes it.
    PublicDocuments(std::string airportId, std::string apiOrigin, std::string dohUrl, const std::filesystem::path& stateDir);

    Json bootstrap() const;
    Json contract() const;
    // {"payload": text, "signature": base64 of the Ed25519 signature over the payload's bytes}.
    Json signedTransportDocument();
    void setTransport(TransportSettings s);
    std::string transportPublicKeyBase64() const { return base64Encode(ed25519PublicRaw(key_.get())); }
    // base64 of {"public_key", "document"}: the form a client build carries its document in.
    std::string builtInTransportDocument();

private:
    std::string airportId_;
    std::string apiOrigin_;
    std::string dohUrl_;
    Pkey key_;
    std::mutex mutex_;
    TransportSettings transport_;
};

} // namespace devservice
