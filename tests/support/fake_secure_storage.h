#pragma once

// Secure storage as the service API client sees it, in memory over a FakePreferencesStore:
// values under "secure_" + name, protected values "sealed" (a marked base64 form that only
// this fake opens), identity slots read as JSON objects, one write queue, and faults to inject.

#include "app/api/secure_storage_access.h"
#include "app/storage/write_chain.h"
#include "tests/support/fake_preferences_store.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

class FakeSecureStorage final : public SecureStorageAccess {
public:
    FakeSecureStorage();

    QCoro::Task<void> ready() override;
    QCoro::Task<std::optional<QString>> read(QString name) override;
    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<std::optional<Json>> readJson(QString name) override;
    QCoro::Task<void> writeJson(QString name, Json object) override;
    QCoro::Task<void> remove(QString name) override;
    QCoro::Task<std::optional<Json>> readIdentitySlot(QString slot) override;
    QCoro::Task<bool> awaitReadyFor(QString name) override;
    PreferencesStore& preferences() override { return *m_prefs; }
    QString seal(const QString& jsonText, const QString& storedName) override;
    std::optional<Json> decryptJson(const PreferenceValue& raw, const QString& storedName) override;
    QCoro::Task<void> reloadIdentityStorage() override;
    bool identitySlotsStale() const override { return slotsStale; }
    QCoro::Task<void> markQuarantineSuperseded(QString slot) override;
    QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json> authOperations) override;
    Future<void> runInWriteQueue(std::function<QCoro::Task<void>()> action) override;
    bool note(const QString& text) override;
    std::optional<QString> keyModeDetail() const override { return modeDetail; }
    QCoro::Task<SecureReadResult> readProtected(QString name) override;
    std::optional<QByteArray> diagTagKey() const override { return tagKey; }
    QCoro::Task<void> writeMeta(QString key, QString text) override;
    void reportDiagnostic(const QString& kind, const Json& fields) override { diagnostics.append({ kind, fields }); }
    void journalIdentityAction(const QString& slot, const QString& action, const QString& reason) override
    {
        journalLines.append(slot + QLatin1Char(' ') + action + QLatin1Char(' ') + reason);
    }
    QCoro::Task<BackupWrite> backupValue(QString name, Json raw, QString reason) override;
    QCoro::Task<std::optional<QString>> restoreKeptValue(QString name) override;
    QCoro::Task<bool> waiveDeviceIdentity() override;
    QCoro::Task<bool> quarantineIdentitySlot(QString slot, Json raw, QString reason) override;

    // Direct access for arranging and asserting.
    void put(const QString& name, const QString& value); // stored as is (plain)
    void putJson(const QString& name, const Json& value); // sealed, as a protected JSON value
    std::optional<QString> raw(const QString& name) const;
    std::optional<Json> storedJson(const QString& name) const;
    bool contains(const QString& name) const { return m_prefs->contains(QStringLiteral("secure_") + name); }
    FakePreferencesStore& prefs() { return *m_prefs; }
    std::shared_ptr<FakePreferencesStore> prefsHandle() { return m_prefs; }

    // Faults and observations.
    bool failReady = false; // ready() and every read/write fail with SecureStorageStateError
    QSet<QString> failWritesOf; // write/writeJson/remove of these names fail
    // Runs inside the write queue just before a compare, as another writer would.
    std::function<void()> beforeCompare;
    bool slotsStale = false;
    int reloads = 0;
    QStringList notes;
    QStringList superseded;
    QList<std::optional<Json>> logoutFlagSyncs;
    QStringList reads; // names read, in order
    std::optional<QString> modeDetail = QStringLiteral("legacy_full");
    std::optional<QByteArray> tagKey;
    QSet<QString> unreadable; // readProtected answers unreadable for these stored names
    QHash<QString, QString> keptValues; // what restoreKeptValue opens, by name
    QStringList restoreAttempts;
    QList<std::pair<QString, Json>> diagnostics; // kind, fields
    QList<std::pair<QString, QString>> backups; // name, reason
    int waivers = 0;
    QStringList journalLines; // "<slot> <action> <reason>"
    QList<std::pair<QString, QString>> quarantinedSlots; // slot, reason
    bool failSlotQuarantine = false; // the record is not written and the slot stays
    // readIdentitySlot applies the real store's journal checks, repairing or removing what
    // fails them (recorded in quarantinedSlots); off for tests of a reader's own refusals.
    bool checksJournals = true;
    // When set, awaitReadyFor waits for it (a store that is slow to become ready).
    std::optional<Future<void>> readyGate;

private:
    void check() const;
    std::shared_ptr<FakePreferencesStore> m_prefs;
    WriteChain m_queue;
};
