#pragma once

// The "twlog1" record: one ASCII line "twlog1.<nonce>.<sealed>", both parts padded
// base64url, sealed = AES-256-GCM ciphertext followed by the 16-byte tag, no associated
// data. Every encrypted log file of the application is made of these lines.
//
// Threads: pure functions.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

inline constexpr char kLogRecordTag[] = "twlog1";

// Seals text under the 32-byte key with a fresh random nonce. Throws CryptoError only on a
// cryptographic failure (including a key of the wrong length).
QString encryptLogRecord(const QString& text, const QByteArray& key);

// As above with a given 12-byte nonce; for known-answer checks.
QString encryptLogRecordWithNonce(const QString& text, const QByteArray& key, const QByteArray& nonce);

// The text of a readable record, malformed UTF-8 replaced by U+FFFD; none for anything
// else. Never throws.
std::optional<QString> decryptLogRecord(const QString& line, const QByteArray& key);

// "2025-03-04T08:15:30.123Z": UTC and milliseconds; micros, the microseconds within the
// second when the caller knows them, adds its last three digits when they are not zero.
QString formatLogTimestamp(const QDateTime& time, int micros = 0);
// The same for a time in microseconds since the Unix epoch (Clock::wallNowMicros).
QString formatLogTimestampMicros(qint64 microsSinceEpoch);
