#pragma once

// The forms of a device identifier and the rules that clean and derive one: derived from the
// hardware inputs it is 32 lower-case hex digits, with no hardware input a random version-4
// UUID in lower case; identifiers read back from storage or from a key bundle are cleaned.
//
// Reentrant.

#include <QString>

namespace DeviceIdRules {

// Removes U+0000..U+001F and U+007F, then white space at either end.
QString cleanDeviceId(const QString& text);

// The firmware placeholders "03000200-0400-0500-0006-000700080009" and
// "00020003-0004-0005-0006-000700080009", and any UUID of only "0" or only "F" digits.
bool isPlaceholderHardwareUuid(const QString& uuid);

// The first 32 lower-case hex digits of SHA-256(uuid ":" hardwareHash); either part may be
// empty, the separator stays.
QString derivedDeviceId(const QString& uuid, const QString& hardwareHash);

// A lower-case version-4 UUID from the system's cryptographic generator.
QString randomUuid();

} // namespace DeviceIdRules
