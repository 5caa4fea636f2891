#include "app/system_net/lan/lan_proxy_credential_store.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/system_net/system_net_errors.h"

namespace {

const QString kLanProxyCredentialStoreLog = QStringLiteral("[LanProxyCreds] ");

QString name(const char* text)
{
    return QString::fromLatin1(text);
}

} // namespace

LanProxyCredentialStore::LanProxyCredentialStore(SecureValueStore& store)
    : m_store(store)
{
}

QCoro::Task<std::optional<LanProxyCredentials>> LanProxyCredentialStore::read()
{
    try {
        const std::optional<QString> user = co_await m_store.read(name(kUserName));
        const std::optional<QString> pass = co_await m_store.read(name(kPassName));
        if (!user || user->isEmpty() || !pass || pass->isEmpty())
            co_return std::nullopt;
        co_return LanProxyCredentials { *user, *pass };
    } catch (const std::exception& error) {
        appLog(kLanProxyCredentialStoreLog + QStringLiteral("read failed: ") + systemNetErrorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<LanProxyCredentials> LanProxyCredentialStore::readOrGenerate()
{
    const std::optional<LanProxyCredentials> stored = co_await read();
    if (stored)
        co_return *stored;
    co_return LanProxyCredentials::generate();
}

QCoro::Task<void> LanProxyCredentialStore::save(QString user, QString pass)
{
    user = user.trimmed();
    pass = pass.trimmed();
    if (user.isEmpty())
        throw ArgumentError(QStringLiteral("user"), QStringLiteral("LAN proxy user cannot be empty"));
    if (pass.isEmpty())
        throw ArgumentError(QStringLiteral("pass"), QStringLiteral("LAN proxy pass cannot be empty"));
    if (user.toUtf8().size() > 255)
        throw ArgumentError(QStringLiteral("user"), QStringLiteral("LAN proxy user exceeds 255 UTF-8 bytes"));
    if (pass.toUtf8().size() > 255)
        throw ArgumentError(QStringLiteral("pass"), QStringLiteral("LAN proxy pass exceeds 255 UTF-8 bytes"));

    // The pair changes as a whole: unchanged halves are not rewritten (one write stays one
    // write), and when the second of two writes fails the first is put back.
    const std::optional<QString> oldUser = co_await m_store.read(name(kUserName));
    const std::optional<QString> oldPass = co_await m_store.read(name(kPassName));
    const bool userChanges = oldUser != user;
    const bool passChanges = oldPass != pass;
    if (userChanges)
        co_await m_store.write(name(kUserName), user);
    if (passChanges) {
        std::exception_ptr failure;
        try {
            co_await m_store.write(name(kPassName), pass);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (userChanges) {
                std::exception_ptr undo;
                try {
                    if (oldUser)
                        co_await m_store.write(name(kUserName), *oldUser);
                    else
                        co_await m_store.remove(name(kUserName));
                } catch (...) {
                    undo = std::current_exception();
                }
                if (undo) {
                    // Neither pair is whole now: take the user away too, so the pair reads
                    // as missing (loopback only) rather than as a mix.
                    appLog(kLanProxyCredentialStoreLog + QStringLiteral("restoring the previous user failed: ") + systemNetErrorText(undo));
                    try {
                        co_await m_store.remove(name(kUserName));
                    } catch (...) {
                    }
                }
            }
            std::rethrow_exception(failure);
        }
    }
    appLog(kLanProxyCredentialStoreLog + QStringLiteral("credentials updated (user=") + user + QStringLiteral(", pass=<redacted ")
        + QString::number(pass.size()) + QStringLiteral(" chars>)"));
}

QCoro::Task<std::optional<LanInboundOverride>> LanProxyCredentialStore::inboundOverride(bool lanProxyEnabled)
{
    if (!lanProxyEnabled)
        co_return std::nullopt;
    const std::optional<LanProxyCredentials> credentials = co_await read();
    if (!credentials || !credentials->isUsable()) {
        appLog(QStringLiteral(
            "[KilnCore] LAN proxy toggle is ON but credentials are missing — falling back to loopback-only. User needs to set "
            "credentials in Settings → LAN Proxy."));
        co_return std::nullopt;
    }
    co_return LanInboundOverride { QStringLiteral("0.0.0.0"), credentials->user, credentials->pass };
}
