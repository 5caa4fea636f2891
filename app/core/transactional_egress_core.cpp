#include "app/core/transactional_egress_core.h"

#include "app/core/kiln_ffi_bindings.h"

Future<std::optional<Json>> TransactionalEgressCore::configure(const QString& requestJson)
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_configure"), requestJson);
}

Future<std::optional<Json>> TransactionalEgressCore::identity(const QString& requestJson)
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_identity"), requestJson);
}

Future<std::optional<Json>> TransactionalEgressCore::arm(const QString& requestJson)
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_arm"), requestJson);
}

Future<std::optional<Json>> TransactionalEgressCore::switchEgress(const QString& requestJson)
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_switch"), requestJson);
}

Future<std::optional<Json>> TransactionalEgressCore::ack(const QString& requestJson)
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_ack"), requestJson);
}

Future<std::optional<Json>> TransactionalEgressCore::recovery()
{
    return m_bindings.transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), std::nullopt);
}

bool TransactionalEgressCore::connectionSessionSupported() const
{
    return m_bindings.transactionalEgressConnectionSessionSupported();
}
