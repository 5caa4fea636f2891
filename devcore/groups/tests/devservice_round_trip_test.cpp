// The core's API transport, contract judge and signature check against the service double on
// loopback: what the client gets when it reaches the service through the core.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "child_process.h"
#include "core_library.h"
#include "devcore/groups/json/json_checks.h"
#include "temp_dir.h"

using devcore::Json;

namespace {

// Reads through a string stream, so line breaks and a trailing newline stay in the result. A file
// that can't be opened gives an empty string rather than an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Decodes padded base64 to its exact byte length. EVP_DecodeBlock turns every four characters into
// three bytes and counts the padding as zero bytes, so these are cut off afterwards. A 32-byte key
// is 44 characters ending in one '=': the decoder reports 33, less one pad is 32.
std::vector<unsigned char> base64Bytes(std::string text)
{
    // Line ends go first because the padding count below starts from the last character; a newline
    // there would hide the '='.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::vector<unsigned char> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    out.resize(size_t(std::max(n, 0)));
    size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++pad;
    out.resize(out.size() - pad);
    return out;
}

// Gives each test its own service process and state directory, while the core library is shared by
// the whole test process.
class DevserviceRoundTripTest : public ::testing::Test {
protected:
    static CoreLibrary& core()
    {
        // A function-local static opens the library on first use and keeps it for later tests, so
        // state held inside the core carries over between them.
        static CoreLibrary library(ZYNCORE_LIBRARY_PATH);
        return library;
    }

    void SetUp() override
    {
        dir = makeTempDir("devservice");
        service = std::make_unique<testsupport::ChildProcess>(DEVSERVICE_PATH, std::vector<std::string> { "--state-dir", dir });
        // ports.json is written last, once every port listens.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The wait ends on the file, on the 30 second deadline or as soon as the child exits, so a
        // service that dies at startup fails the test at once.
        while (!std::filesystem::exists(dir + "/ports.json") && std::chrono::steady_clock::now() < deadline && service->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(dir + "/ports.json")) << "devservice did not start";
        api = Json::parse(readFile(dir + "/ports.json"))["api"];
        setenv("ZYNCORE_API_CA_FILE", (dir + "/ca.pem").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZYNCORE_API_CA_FILE");
        // The service goes before its directory, since it was started with that directory as its
        // state and could still be writing there. googletest runs this even when the assertion in
        // SetUp fails.
        service.reset(); // SIGTERM, a bounded wait, then a kill
        std::filesystem::remove_all(dir);
    }

    // GET through the core's transport; the decoded body, or the core's error document.
    Json get(const std::string& path, int& status)
    {
        Json request = Json::object();
        request["profile"]
            = { { "server_name", "localhost" }, { "public_key", std::string(43, 'A') }, { "short_id", "" }, { "fingerprint", "chrome" } };
        request["addresses"] = { "127.0.0.1:" + std::to_string(api) };
        request["authority"] = "127.0.0.1:" + std::to_string(api);
        request["scope"] = "AIRPORT_3B71E9D04A62";
        request["method"] = "GET";
        request["path"] = path;
        request["headers"] = { { "X-Airport-ID", "AIRPORT_3B71E9D04A62" } };
        request["timeout_ms"] = 8000;
        request["connect_timeout_ms"] = 4000;
        request["deadline_unix_ms"] = 0;
        request["max_response_bytes"] = 100000;
        request["body_base64"] = "";
        const std::string text = request.dump();
        auto call = core().fn<char* (*)(const uint8_t*, size_t)>("zyn_api_reality_request_v2");
        Json result = Json::parse(core().take(call(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
        // Without a response the error document is returned and status keeps the caller's value.
        // Callers start it at 0, so their check for 200 fails and prints that document.
        if (!result.contains("response"))
            return result;
        status = result["response"]["status"];
        auto bytes = base64Bytes(result["response"]["body_base64"]);
        // Parsing without exceptions turns a body that isn't JSON into a discarded value instead
        // of throwing.
        return Json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
    }

    std::string dir;
    std::unique_ptr<testsupport::ChildProcess> service;
    int api = 0;
};

TEST_F(DevserviceRoundTripTest, TheServicesContractSelectsV3AndItsMutationsRoute)
{
    int status = 0;
    Json contract = get("/api/v3/client/contract", status);
    ASSERT_EQ(status, 200) << contract.dump();
    ASSERT_TRUE(contract["data"].is_object());
    auto select = core().fn<char* (*)(const char*, int32_t, uint64_t)>("zyn_provider_v3_select_v2");
    Json decision = Json::parse(core().take(select(contract["data"].dump().c_str(), 1, uint64_t(std::time(nullptr)))));
    EXPECT_EQ(decision["decision"], "use_v3") << decision.dump();
    EXPECT_EQ(decision["core_abi_version"], 2);
    EXPECT_EQ(decision["query_path"], "/api/v3/client/query");
    EXPECT_EQ(decision["authenticated_read_actions"].size(), 22u);

    // The manifest comes from the contract just fetched, so the routes below rest on what the
    // service really serves.
    const std::string manifest = contract["data"]["identity"]["mutations"].dump();
    auto mutation = core().fn<char* (*)(const char*, const char*)>("zyn_provider_v3_select_mutation_v1");
    Json heartbeat = Json::parse(core().take(mutation("device.heartbeat", manifest.c_str())));
    EXPECT_EQ(heartbeat["decision"], "use_v3");
    EXPECT_EQ(heartbeat["path"], "/api/v3/client/query");
    EXPECT_EQ(heartbeat["durable"], false);
    Json crash = Json::parse(core().take(mutation("client.crash.report", manifest.c_str())));
    EXPECT_EQ(crash["path"], "/api/v3/client/crash-report");
    EXPECT_EQ(Json::parse(core().take(mutation("plan.refund", manifest.c_str())))["decision"], "blocked");
}

TEST_F(DevserviceRoundTripTest, TheSignedTransportDocumentVerifiesAndATamperedOneDoesNot)
{
    int status = 0;
    Json document = get("/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json", status);
    ASSERT_EQ(status, 200) << document.dump();
    auto key = base64Bytes(readFile(dir + "/transport_public_key.b64"));
    ASSERT_EQ(key.size(), 32u);
    auto signature = base64Bytes(document["signature"]);
    // The payload stays the string that was delivered; parsing and dumping it again could change
    // the bytes that were signed.
    const std::string payload = document["payload"];
    auto verify = [&](const std::string& p, const std::vector<unsigned char>& sig) {
        const std::string text = Json { { "key", key }, { "payload", p }, { "signature", sig } }.dump();
        return core().fn<int32_t (*)(const uint8_t*, size_t)>("zyn_api_transport_verify")(
            reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(verify(payload, signature), 1);
    std::string tampered = payload;
    // Flipping the lowest bit keeps an ASCII byte ASCII, so the text can still be dumped as JSON
    // and the refusal comes from the signature.
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_EQ(verify(tampered, signature), 0);
}

} // namespace
