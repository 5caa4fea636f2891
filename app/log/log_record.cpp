/*
 * Seals log texts into single-line records, opens them again and formats the timestamps of log
 * entries. encryptLogRecord draws a nonce and leaves the rest to encryptLogRecordWithNonce.
 * decryptLogRecord undoes those steps in reverse and checks the line's form before any
 * cryptography runs.
 */
#include "app/log/log_record.h"

#include "app/platform/crypto.h"

#include <QStringDecoder>
#include <QTimeZone>

namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding;

} // namespace

QString encryptLogRecord(const QString& text, const QByteArray& key)
{
    return encryptLogRecordWithNonce(text, key, Crypto::randomBytes(Crypto::kGcmNonceBytes));
}

// A nonce must not be used twice with the same key: a repeat breaks both the secrecy and the
// authentication of GCM.
QString encryptLogRecordWithNonce(const QString& text, const QByteArray& key, const QByteArray& nonce)
{
    const QByteArray sealed = Crypto::aes256GcmSeal(key, nonce, text.toUtf8());
    QByteArray record = QByteArray(kLogRecordTag) + '.' + nonce.toBase64(kBase64Url) + '.' + sealed.toBase64(kBase64Url);
    return QString::fromLatin1(record);
}

std::optional<QString> decryptLogRecord(const QString& line, const QByteArray& key)
{
    // The base64url alphabet has no dot, so a well-formed record splits into exactly three parts.
    const QStringList parts = line.split(QLatin1Char('.'));
    if (parts.size() != 3 || parts[0] != QLatin1String(kLogRecordTag))
        return std::nullopt;
    for (const QString& part : parts) {
        for (QChar c : part) {
            if (c.unicode() > 0x7f)
                return std::nullopt;
        }
    }
    const auto options = kBase64Url | QByteArray::AbortOnBase64DecodingErrors;
    const auto nonce = QByteArray::fromBase64Encoding(parts[1].toLatin1(), options);
    const auto sealed = QByteArray::fromBase64Encoding(parts[2].toLatin1(), options);
    if (!nonce || !sealed || nonce.decoded.size() != Crypto::kGcmNonceBytes || key.size() != Crypto::kAesKeyBytes)
        return std::nullopt;
    // Only the canonical spelling is a record: a lenient decoder ignores the spare bits of
    // the last character, so a changed character could otherwise still open.
    if (nonce.decoded.toBase64(kBase64Url) != parts[1].toLatin1() || sealed.decoded.toBase64(kBase64Url) != parts[2].toLatin1())
        return std::nullopt;
    try {
        std::optional<QByteArray> plain = Crypto::aes256GcmOpen(key, nonce.decoded, sealed.decoded);
        if (!plain)
            return std::nullopt;
        // Malformed bytes become U+FFFD; a leading U+FEFF is kept, as the writer sealed it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // decode() returns a proxy that converts when assigned to QString. Keeping it with auto
        // would delay the conversion until after the wipe below.
        QString text = decoder.decode(*plain);
        Crypto::wipe(*plain);
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

QString formatLogTimestamp(const QDateTime& time, int micros)
{
    QString text = time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Only the digits below a millisecond are added, padded to three: 123005 adds "005", 123000
    // adds nothing.
    if (micros % 1000 != 0)
        text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

QString formatLogTimestampMicros(qint64 microsSinceEpoch)
{
    // Rounds down for times before 1970 too, so micros stays within 0..999. For -1, ms is -1 and
    // micros is 999, which prints as 1969-12-31T23:59:59.999999Z.
    const qint64 ms = microsSinceEpoch >= 0 ? microsSinceEpoch / 1000 : -((-microsSinceEpoch + 999) / 1000);
    const int micros = int(microsSinceEpoch - ms * 1000);
    return formatLogTimestamp(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), micros);
}
