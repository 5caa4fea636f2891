#include "app/storage/host_key_derivation.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "app/storage/secure_storage_state_error.h"

#include <QSet>

namespace {

QString slotLabelFor(const QStringList& components)
{
    return QStringLiteral("p:") + joinLabel(components);
}

} // namespace

HostKeyDerivation::HostKeyDerivation(HostFacts& facts, UdidSource udid, Deriver deriver)
    : m_facts(facts)
    , m_udid(std::move(udid))
    , m_deriver(deriver ? std::move(deriver) : Deriver(&deriveHostKey))
{
    if (!m_udid)
        m_udid = [] { return Future<std::optional<QString>>::ready(std::nullopt); };
}

void HostKeyDerivation::setInstallSalt(const QByteArray& salt)
{
    m_installSalt = salt;
    m_saltTag = saltTagFor(salt);
}

const HostBindingInputs& HostKeyDerivation::hostInputs()
{
    if (!m_hostInputs)
        m_hostInputs = readHostBindingInputs(m_facts);
    return *m_hostInputs;
}

Future<HostBindingInputs> HostKeyDerivation::hostBindingInputs(bool withUdid)
{
    return toFuture(hostBindingInputsTask(withUdid));
}

QCoro::Task<HostBindingInputs> HostKeyDerivation::hostBindingInputsTask(bool withUdid)
{
    const std::weak_ptr<bool> alive = m_alive;
    std::optional<QString> udid;
    if (withUdid)
        udid = co_await m_udid();
    if (alive.expired())
        throw AppError(QStringLiteral("host_key_derivation_gone"), QStringLiteral("host key derivation ended"));
    HostBindingInputs inputs = hostInputs();
    inputs.udid = udid;
    co_return inputs;
}

Future<QByteArray> HostKeyDerivation::runDerivation(const QString& label, const QByteArray& salt)
{
    ++m_derivationsStarted;
    return runInWorker([deriver = m_deriver, label, salt]() -> QByteArray {
        QByteArray input = label.toUtf8();
        QByteArray key;
        try {
            key = deriver(input, salt);
        } catch (...) {
            Crypto::wipe(input);
            throw;
        }
        Crypto::wipe(input);
        return key;
    });
}

Future<QByteArray> HostKeyDerivation::deriveLabelKey(const QStringList& components)
{
    if (!m_installSalt)
        return Future<QByteArray>::failed(
            std::make_exception_ptr(SecureStorageStateError(QStringLiteral("secure storage has no install salt"))));
    const QString label = joinLabel(components);
    const QString cacheKey = derivationCacheKey(label, *m_saltTag);
    if (auto it = m_derivations.constFind(cacheKey); it != m_derivations.constEnd())
        return *it;
    Future<QByteArray> derivation = runDerivation(label, *m_installSalt);
    m_derivations.insert(cacheKey, derivation);
    derivation.onReady([this, alive = std::weak_ptr<bool>(m_alive), derivation, cacheKey] {
        if (alive.expired())
            return;
        if (derivation.hasError()) {
            // A later call derives again.
            if (m_derivations.value(cacheKey).sameAs(derivation))
                m_derivations.remove(cacheKey);
            return;
        }
        m_derivedKeys.append({ cacheKey, derivation.result() });
    });
    return derivation;
}

bool HostKeyDerivation::hasDerivationFor(const QStringList& components) const
{
    return m_saltTag && m_derivations.contains(derivationCacheKey(joinLabel(components), *m_saltTag));
}

QList<QByteArray> HostKeyDerivation::derivedKeys() const
{
    QList<QByteArray> keys;
    for (const auto& entry : m_derivedKeys)
        keys << entry.second;
    return keys;
}

Future<QByteArray> HostKeyDerivation::legacyMasterKey()
{
    if (m_legacyMaster)
        return *m_legacyMaster;
    Future<QByteArray> memo = toFuture(legacyMasterKeyTask());
    m_legacyMaster = memo;
    memo.onReady([this, alive = std::weak_ptr<bool>(m_alive), memo] {
        if (!alive.expired() && memo.hasError() && m_legacyMaster && m_legacyMaster->sameAs(memo))
            m_legacyMaster.reset();
    });
    return memo;
}

QCoro::Task<QByteArray> HostKeyDerivation::legacyMasterKeyTask()
{
    const std::weak_ptr<bool> alive = m_alive;
    const HostBindingInputs inputs = co_await hostBindingInputs(true);
    if (alive.expired())
        throw AppError(QStringLiteral("host_key_derivation_gone"), QStringLiteral("host key derivation ended"));
    co_return co_await deriveLabelKey(inputs.components());
}

Future<std::optional<QByteArray>> HostKeyDerivation::legacyV2MasterKey()
{
    if (m_legacyV2Key)
        return Future<std::optional<QByteArray>>::ready(m_legacyV2Key);
    if (!m_legacyV2)
        m_legacyV2 = toFuture(legacyV2Task());
    return *m_legacyV2;
}

QCoro::Task<std::optional<QByteArray>> HostKeyDerivation::legacyV2Task()
{
    if (!m_installSalt)
        co_return std::nullopt;
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const QByteArray salt = *m_installSalt;
        const HostBindingInputs inputs = co_await hostBindingInputs(true);
        HostBindingInputs::Flags flags;
        flags.includeOsVersion = true;
        // Directly, not through the derivation cache: this key opens only "ENCv2:" values.
        const QByteArray key = co_await runDerivation(joinLabel(inputs.components(flags)), salt);
        if (!alive.expired())
            m_legacyV2Key = key;
        co_return key;
    } catch (...) {
        appLog(QStringLiteral("[SecureStorage] Legacy v2 master key derivation failed: ") + describeException(std::current_exception()));
        co_return std::nullopt;
    }
}

LegacyV1KeyInputs HostKeyDerivation::legacyV1KeyInputs(const LegacyPassphraseProvider& passphrase)
{
    const HostBindingInputs& inputs = hostInputs();
    return LegacyV1KeyInputs { passphrase.legacyStoragePassphrase(), inputs.hostName, inputs.platform, inputs.osVersion, inputs.home };
}

Future<QList<RescueCandidate>> HostKeyDerivation::rescueCandidates()
{
    if (m_rescue)
        return *m_rescue;
    Future<QList<RescueCandidate>> memo = toFuture(rescueTask());
    m_rescue = memo;
    memo.onReady([this, alive = std::weak_ptr<bool>(m_alive), memo] {
        if (!alive.expired() && memo.hasError() && m_rescue && m_rescue->sameAs(memo))
            m_rescue.reset();
    });
    return memo;
}

QCoro::Task<QList<RescueCandidate>> HostKeyDerivation::rescueTask()
{
    const HostBindingInputs inputs = co_await hostBindingInputs(true);
    QSet<QString> seen { joinLabel(inputs.components()) };
    QList<RescueCandidate> out;
    auto add = [&](const QString& keyClass, HostBindingInputs::Flags flags, bool budgeted) {
        const QStringList components = inputs.components(flags);
        const QString label = joinLabel(components);
        if (seen.contains(label))
            return;
        seen.insert(label);
        out << RescueCandidate { keyClass, components, budgeted };
    };
    if (inputs.udid)
        add(QStringLiteral("none_live"), { .dropUdid = true }, false);
    add(QStringLiteral("drop_home"), { .dropHome = true }, true);
    add(QStringLiteral("drop_hostname"), { .dropHostName = true }, true);
    add(QStringLiteral("drop_both"), { .dropHostName = true, .dropHome = true }, true);
    co_return out;
}

Future<QList<KeySlotLabel>> HostKeyDerivation::keySlotCandidates(const std::optional<QByteArray>& masterKey)
{
    return toFuture(keySlotTask(masterKey));
}

QCoro::Task<QList<KeySlotLabel>> HostKeyDerivation::keySlotTask(std::optional<QByteArray> masterKey)
{
    const HostBindingInputs inputs = co_await hostBindingInputs(true);
    const bool noUdid = !inputs.udid.has_value();
    QSet<QString> seen;
    QList<KeySlotLabel> out;
    auto add = [&](KeySlotLabel candidate) {
        if (seen.contains(candidate.slotLabel))
            return;
        seen.insert(candidate.slotLabel);
        out << std::move(candidate);
    };
    const QStringList primary = inputs.components();
    if (masterKey)
        add(KeySlotLabel { QStringLiteral("primary"), slotLabelFor(primary), masterKey, {}, true, false });
    add(KeySlotLabel { QStringLiteral("live"), slotLabelFor(primary), std::nullopt, primary, false, noUdid });
    if (!noUdid) {
        const QStringList components = inputs.components({ .dropUdid = true });
        add(KeySlotLabel { QStringLiteral("none_live"), slotLabelFor(components), std::nullopt, components, false, true });
    }
    const QList<QPair<QString, HostBindingInputs::Flags>> drops = {
        { QStringLiteral("drop_home"), { .dropHome = true } },
        { QStringLiteral("drop_hostname"), { .dropHostName = true } },
        { QStringLiteral("drop_both"), { .dropHostName = true, .dropHome = true } },
    };
    for (const auto& [keyClass, flags] : drops) {
        const QStringList components = inputs.components(flags);
        add(KeySlotLabel { keyClass, slotLabelFor(components), std::nullopt, components, true, noUdid });
    }
    co_return out;
}

QString HostKeyDerivation::saltTagFor(const QByteArray& salt)
{
    const QByteArray digest = Crypto::sha256(QByteArray(kSaltTagLabel) + '\0' + salt);
    return Crypto::hex(digest.left(4));
}

QString HostKeyDerivation::derivationCacheKey(const QString& label, const QString& saltTag)
{
    return Crypto::hex(Crypto::sha256(label.toUtf8())) + QLatin1Char('|') + saltTag;
}

std::optional<QByteArray> HostKeyDerivation::diagTagKey(const std::optional<QByteArray>& masterKey)
{
    if (!masterKey)
        return std::nullopt;
    return Crypto::hmacSha256(*masterKey, QByteArray(kDiagTagLabel));
}

std::optional<QString> HostKeyDerivation::keyIdFor(const std::optional<QByteArray>& diagTagKey, const QString& slotLabel)
{
    if (!diagTagKey)
        return std::nullopt;
    const QByteArray mac = Crypto::hmacSha256(*diagTagKey, QByteArray(kKeyIdPurpose) + '\0' + slotLabel.toUtf8());
    return Crypto::hex(mac.left(4));
}
