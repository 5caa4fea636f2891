#pragma once

// A minimal client of devservice for its own tests: TLS with the service's CA, the sealed
// envelope, RSA key registration and refresh, and the test-control port.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "devservice/dev_service.h"
#include "test_envelope.h"

namespace devservice::testing {

struct RsaKeyPair {
    Pkey key;
    std::string spkiBase64;
};
RsaKeyPair makeRsaKey();
std::optional<std::string> oaepDecrypt(EVP_PKEY* key, const std::string& ciphertext);
std::string newUuid();

struct Reply {
    int status = -1; // -1: no reply (connection dropped or failed)
    std::string body;
    Json json; // parsed body, or discarded
};

struct SealedReply {
    Reply http;
    Json inner; // opened inner reply, or null when there was none
    TestOpenFault replyFault = TestOpenFault::none;
};

struct IssuedKey {
    std::string keyId;
    std::string aesKey;
    std::string refreshCredential;
    int64_t expiresAt = 0;
};

class ServiceClient {
public:
    ServiceClient(const DevService& service, std::string deviceId);

    Reply get(const std::string& path, const httplib::Headers& headers = {});
    Reply postText(const std::string& path, const std::string& body, const httplib::Headers& headers);
    Reply control(const std::string& method, const std::string& path, const Json& body = Json::object());

    // Registers a fresh RSA key and returns the session key it delivered. Fails the test on error.
    IssuedKey registerKey();
    Json registerBody(const std::string& publicKey) const;
    // Signs and sends a refresh of `current` under the given operation id and creation time.
    Reply refresh(const IssuedKey& current, const std::string& publicKey, const std::string& opId, int64_t createdAt, int64_t timestamp,
        bool corruptProof = false);

    Json queryBody(const std::string& op, const Json& params = Json::object()) const;
    Json seal(const IssuedKey& key, const Json& inner, int64_t timestamp) const;
    SealedReply sendSealed(const std::string& route, const IssuedKey& key, const Json& envelope, const httplib::Headers& extra = {});
    SealedReply query(const std::string& route, const IssuedKey& key, const Json& inner, const httplib::Headers& extra = {});

    const std::string& deviceId() const { return deviceId_; }
    int64_t now() const;

private:
    const DevService& service_;
    std::string deviceId_;
    std::string caFile_;
};

// Starts a DevService on ports it binds itself (port 0) in a fresh state directory for each test.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path stateDir_;
    std::unique_ptr<DevService> service_;
    std::unique_ptr<ServiceClient> client_;
};

} // namespace devservice::testing
