#include "app/storage/secure/protected_names.h"

#include <QSet>

namespace ProtectedNames {

namespace {

QSet<QString> setOf(const QStringList& names)
{
    return QSet<QString>(names.begin(), names.end());
}

const QSet<QString>& protectedSet()
{
    static const QSet<QString> set = setOf(all());
    return set;
}

} // namespace

const QStringList& all()
{
    static const QStringList names = {
        // keys and credentials
        QStringLiteral("security_master_key"),
        QStringLiteral("security_master_key_salt"),
        QStringLiteral("security_key_timestamp"),
        QStringLiteral("security_key_id"),
        QStringLiteral("security_key_info"),
        QStringLiteral("security_aes_key_hash"),
        QStringLiteral("security_rsa_public_key"),
        QStringLiteral("security_rsa_private_key"),
        QStringLiteral("security_crash_dump_key"),
        QStringLiteral("security_error_journal_key"),
        QStringLiteral("security_refresh_credential"),
        // sign-in
        QStringLiteral("auth_api_token"),
        QStringLiteral("auth_api_auth_data"),
        QStringLiteral("auth_panel_cookie"),
        QStringLiteral("auth_v2_session_token"),
        QStringLiteral("auth_remembered_password"),
        // LAN proxy credentials
        QStringLiteral("lan_proxy_user"),
        QStringLiteral("lan_proxy_pass"),
        // device and user
        QStringLiteral("device_id"),
        QStringLiteral("device_id_provisional"),
        QStringLiteral("device_name"),
        QStringLiteral("device_registered_at"),
        QStringLiteral("user_id"),
        // service configuration and caches
        QStringLiteral("airport_config"),
        QStringLiteral("airport_config_timestamp"),
        QStringLiteral("runtime_airport_id"),
        QStringLiteral("middleware_nodes"),
        QStringLiteral("api_domain_nodes"),
        QStringLiteral("api_domain_sticky"),
        QStringLiteral("subscription_nodes_snapshot"),
        QStringLiteral("v3_bootstrap_cache"),
        QStringLiteral("entry_pool_snapshot"),
        QStringLiteral("entry_pool_network_hint_dismissals"),
        // subscriptions, payment and chain proxy
        QStringLiteral("user_subscriptions"),
        QStringLiteral("payment_plan_order_submission_fences"),
        QStringLiteral("chain_proxy_enabled"),
        // identity slots
        QStringLiteral("security_client_identity_pending_operation"),
        QStringLiteral("security_client_identity_key_bundle"),
        QStringLiteral("security_client_identity_auth_operations"),
        QStringLiteral("security_desktop_qr_login_operation"),
        QStringLiteral("security_client_mutation_operations"),
    };
    return names;
}

bool isProtected(const QString& name)
{
    return protectedSet().contains(name);
}

bool isDroppableCache(const QString& name)
{
    static const QSet<QString> names = { QStringLiteral("v3_bootstrap_cache"), QStringLiteral("subscription_nodes_snapshot"),
        QStringLiteral("entry_pool_snapshot"), QStringLiteral("middleware_nodes"), QStringLiteral("api_domain_nodes"),
        QStringLiteral("api_domain_sticky"), QStringLiteral("airport_config"), QStringLiteral("airport_config_timestamp") };
    return names.contains(name);
}

const QStringList& identitySlots()
{
    static const QStringList names = { QStringLiteral("security_client_identity_pending_operation"),
        QStringLiteral("security_client_identity_key_bundle"), QStringLiteral("security_client_identity_auth_operations"),
        QStringLiteral("security_desktop_qr_login_operation"), QStringLiteral("security_client_mutation_operations") };
    return names;
}

bool isIdentitySlot(const QString& name)
{
    return identitySlots().contains(name);
}

bool keepsHistory(const QString& name)
{
    return name == QLatin1String("security_client_mutation_operations") || isOwnerMerged(name);
}

bool isOwnerMerged(const QString& name)
{
    return name == QLatin1String("payment_plan_order_submission_fences") || name == QLatin1String("user_subscriptions");
}

bool mustStayReadable(const QString& name)
{
    return name == QLatin1String("payment_plan_order_submission_fences") || name == QLatin1String("chain_proxy_enabled");
}

bool isJournalKey(const QString& name)
{
    return name == QLatin1String("security_error_journal_key") || name == QLatin1String("security_crash_dump_key");
}

bool isRestorable(const QString& name)
{
    if (!isProtected(name) || isDroppableCache(name) || isIdentitySlot(name) || isOwnerMerged(name))
        return false;
    return name != QLatin1String("device_id") && name != QLatin1String("chain_proxy_enabled") && !isJournalKey(name);
}

QString preferenceKey(const QString& name)
{
    return QStringLiteral("secure_") + name;
}

} // namespace ProtectedNames
