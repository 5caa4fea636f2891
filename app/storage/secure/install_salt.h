#pragma once

// How the preferences file keeps the install salt that every storage key is derived under:
// 32 random bytes, as standard base64 text, under "secure_install_salt_v2".

#include "app/runtime/json.h"

#include <QByteArray>

#include <optional>

namespace InstallSalt {

inline constexpr char kPreferenceKey[] = "secure_install_salt_v2";
inline constexpr int kBytes = 32;

// The 32 bytes of a text that is standard base64 of exactly 32 bytes, else none.
std::optional<QByteArray> parse(const std::optional<Json>& stored);

} // namespace InstallSalt
