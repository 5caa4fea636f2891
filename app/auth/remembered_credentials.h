#pragma once

// The sign-in screen's remembered login: the e-mail address and three flags in the
// preferences file, the password sealed in secure storage under a protected name. Its
// operations run strictly one after another; every write is read back from disk before it
// counts, and one that cannot be confirmed fails with RememberedCredentialsError.
//
// Threads: main thread. The three operations may be called at any time; each waits for the
// ones queued before it.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"
#include "app/runtime/serial_lock.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SecureStorageAccess;

struct RememberedLogin {
    QString email;
    std::optional<QString> password;
};

class RememberedCredentials {
public:
    struct Dependencies {
        PreferencesSource preferences; // obtains the preferences store
        SecureStorageAccess* storage = nullptr; // may be null: no password is offered or kept
    };

    static RememberedCredentials& instance();
    explicit RememberedCredentials(Dependencies deps);

    // The remembered login, or none; never fails.
    Future<std::optional<RememberedLogin>> load();
    // After a successful login: remembers the trimmed address and the password as typed when
    // remember is set, else forgets everything.
    Future<void> save(QString email, QString password, bool remember);
    // After a password change: the password is no longer offered (the address stays), when
    // stillCurrent holds at the operation's turn.
    Future<void> invalidatePassword(std::function<bool()> stillCurrent);

    bool isBlocked() const { return m_blocked; }

private:
    QCoro::Task<std::optional<RememberedLogin>> doLoad();
    QCoro::Task<void> doSave(QString email, QString password, bool remember);
    QCoro::Task<void> doInvalidate(std::function<bool()> stillCurrent);
    QCoro::Task<std::shared_ptr<PreferencesStore>> obtain();
    QCoro::Task<void> setBoolVerified(PreferencesStore& prefs, QString key, bool value);
    QCoro::Task<bool> turnOffRememberMe(std::shared_ptr<PreferencesStore> prefs);
    QCoro::Task<bool> markPasswordUnavailable(std::shared_ptr<PreferencesStore> prefs);
    bool secureNameStored(PreferencesStore& prefs) const;

    Dependencies m_deps;
    SerialLock m_tail;
    bool m_blocked = false;
};
