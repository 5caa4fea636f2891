/*
 * Decodes secret bytes from the base64 text that readProtected answers, and stores them through
 * the service's writeBytes, which encodes them. An exception from the read is not turned into
 * none.
 */
#include "app/storage/secure/secure_secret_bytes.h"

#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_service.h"

namespace {

// The name is taken by value, since the coroutine can outlive the reference that readBytes was
// given.
QCoro::Task<std::optional<QByteArray>> readBytesTask(SecureStorageService& storage, QString name)
{
    const SecureReadResult result = co_await storage.readProtected(name);
    if (result.status != SecureReadStatus::value || !result.value)
        co_return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(result.value->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        co_return std::nullopt;
    co_return decoded.decoded;
}

} // namespace

SecureSecretBytes::SecureSecretBytes(SecureStorageService& storage)
    : m_storage(storage)
{
}

Future<std::optional<QByteArray>> SecureSecretBytes::readBytes(const QString& name)
{
    return toFuture(readBytesTask(m_storage, name));
}

Future<void> SecureSecretBytes::writeBytes(const QString& name, const QByteArray& bytes)
{
    return m_storage.writeBytes(name, bytes);
}
