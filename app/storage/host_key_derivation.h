#pragma once

// Keys bound to the machine: the host binding inputs, PBKDF2-HMAC-SHA256 derivations of
// their labels under the install salt (on a worker, one per label and salt per process),
// the legacy master and v2 keys, the identifiers derived from keys, and the candidate
// lists the rescue and restore paths try when the master key cannot open a value.
// Secure storage's key state owns the master key and the install salt and hands them in.
//
// Threads: main thread only; only PBKDF2 itself runs on a worker.
// Lifetime: futures it handed out still complete after it is gone, but their results are
// no longer recorded here (the process-wide instance never goes).

#include "app/platform/host_facts.h"
#include "app/runtime/future.h"
#include "app/storage/host_binding_inputs.h"
#include "app/storage/secure_envelope.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

#include <functional>
#include <memory>
#include <optional>

class LegacyPassphraseProvider;

// One candidate key for a restore.
struct KeySlotLabel {
    QString keyClass; // "primary", "live", "none_live", "drop_home", "drop_hostname", "drop_both"
    QString slotLabel;
    std::optional<QByteArray> key;
    QStringList components;
    bool budgeted = false;
    bool withoutUdid = false;
};

// One candidate key for reading a value the master key cannot open.
struct RescueCandidate {
    QString keyClass;
    QStringList components;
    bool budgeted = false;
};

class HostKeyDerivation {
public:
    // Names the product family, the purpose and a version; tags an install salt.
    static constexpr char kSaltTagLabel[] = "Tarnwell/secure-storage/install-salt-tag/v1";
    // Names the product family, the purpose and a version; keys the diagnostic tag of a master key.
    static constexpr char kDiagTagLabel[] = "Tarnwell/secure-storage/diag-tag/v1";
    // The purpose word of a key id: ids name restore candidates.
    static constexpr char kKeyIdPurpose[] = "restore";

    using UdidSource = std::function<Future<std::optional<QString>>()>;
    // label bytes, salt -> 32 key bytes; runs on a worker.
    using Deriver = std::function<QByteArray(const QByteArray& label, const QByteArray& salt)>;

    HostKeyDerivation(HostFacts& facts, UdidSource udid, Deriver deriver = {});

    void setInstallSalt(const QByteArray& salt);
    std::optional<QByteArray> installSalt() const { return m_installSalt; }
    std::optional<QString> saltTag() const { return m_saltTag; }

    Future<std::optional<QString>> bindingUdid() { return m_udid(); }
    Future<HostBindingInputs> hostBindingInputs(bool withUdid);
    // The host part of the inputs (no UDID), read on the first call and kept.
    const HostBindingInputs& hostInputs();

    // One derivation per label and install salt; callers of a running one share it. Fails
    // with SecureStorageStateError without an install salt.
    Future<QByteArray> deriveLabelKey(const QStringList& components);
    bool hasDerivationFor(const QStringList& components) const;
    // Finished derivations in the order they finished: what openAny tries after the master key.
    QList<QByteArray> derivedKeys() const;

    Future<QByteArray> legacyMasterKey();
    Future<std::optional<QByteArray>> legacyV2MasterKey();
    std::optional<QByteArray> knownLegacyV2Key() const { return m_legacyV2Key; }

    LegacyV1KeyInputs legacyV1KeyInputs(const LegacyPassphraseProvider& passphrase);

    Future<QList<RescueCandidate>> rescueCandidates();
    Future<QList<KeySlotLabel>> keySlotCandidates(const std::optional<QByteArray>& masterKey);

    static QString saltTagFor(const QByteArray& salt);
    static QString derivationCacheKey(const QString& label, const QString& saltTag);
    static std::optional<QByteArray> diagTagKey(const std::optional<QByteArray>& masterKey);
    static std::optional<QString> keyIdFor(const std::optional<QByteArray>& diagTagKey, const QString& slotLabel);

    // How many worker derivations this object started; for checking the cache.
    int derivationsStarted() const { return m_derivationsStarted; }

private:
    Future<QByteArray> runDerivation(const QString& label, const QByteArray& salt);
    QCoro::Task<HostBindingInputs> hostBindingInputsTask(bool withUdid);
    QCoro::Task<QByteArray> legacyMasterKeyTask();
    QCoro::Task<std::optional<QByteArray>> legacyV2Task();
    QCoro::Task<QList<RescueCandidate>> rescueTask();
    QCoro::Task<QList<KeySlotLabel>> keySlotTask(std::optional<QByteArray> masterKey);

    // Expires with this object; callbacks and coroutines that resume later check it first.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    HostFacts& m_facts;
    UdidSource m_udid;
    Deriver m_deriver;
    std::optional<HostBindingInputs> m_hostInputs;
    std::optional<QByteArray> m_installSalt;
    std::optional<QString> m_saltTag;
    QHash<QString, Future<QByteArray>> m_derivations;
    QList<QPair<QString, QByteArray>> m_derivedKeys;
    std::optional<Future<QByteArray>> m_legacyMaster;
    std::optional<Future<std::optional<QByteArray>>> m_legacyV2;
    std::optional<QByteArray> m_legacyV2Key;
    std::optional<Future<QList<RescueCandidate>>> m_rescue;
    int m_derivationsStarted = 0;
};
