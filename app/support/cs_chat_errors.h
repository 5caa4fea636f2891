#pragma once

// The support chat's own failures. Each carries a stable code that callers decide by; the
// message is for the logs, which is the only place these reach (the page shows its own texts).

#include "app/runtime/app_error.h"

class CsChatError : public AppError {
public:
    CsChatError(const QString& code, const QString& message)
        : AppError(code, message)
    {
    }
};

namespace CsChatErrorCode {
// "cs.open" answered without a session.
inline const QString openFailed = QStringLiteral("cs_open_failed");
// A reply or a cached record holds a value of the wrong type.
inline const QString format = QStringLiteral("cs_chat_format");
// An image to upload is empty or over its limit.
inline const QString imageSize = QStringLiteral("cs_image_size");
inline const QString scopeUnavailable = QStringLiteral("cs_image_scope_unavailable");
inline const QString originUntrusted = QStringLiteral("cs_image_origin_untrusted");
inline const QString authorityUnavailable = QStringLiteral("cs_image_authority_unavailable");
inline const QString bodyTooLarge = QStringLiteral("cs_image_body_too_large");
// A proof field longer than its 32-bit length prefix can say.
inline const QString proofFieldTooLong = QStringLiteral("cs_image_proof_field");
} // namespace CsChatErrorCode
