#include "app/transport/encrypted_envelope.h"

Json EncryptedEnvelope::toJson() const
{
    Json j = Json::object();
    j["encrypted_data"] = ciphertext.toBase64().toStdString();
    j["iv"] = nonce.toBase64().toStdString();
    j["tag"] = tag.toBase64().toStdString();
    j["timestamp"] = timestamp;
    return j;
}
