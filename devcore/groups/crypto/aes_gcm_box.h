// Sealed boxes of small state files: AES-256-GCM under a 32-byte key (OpenSSL).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devcore {

// AES-256-GCM with a random 12-byte nonce: nonce | ciphertext | 16-byte tag.
std::string sealAesGcm(const std::vector<unsigned char>& key, std::string_view plaintext);
// False when the key is wrong or the box was changed.
bool openAesGcm(const std::vector<unsigned char>& key, std::string_view box, std::string& plaintext);

} // namespace devcore
