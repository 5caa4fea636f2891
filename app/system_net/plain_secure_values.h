#pragma once

// The plain entries of secure storage, read and written the way secure storage keeps them:
// the text under "secure_" + name in the preferences file, a change counting only once it
// reached the disk. It holds the proxy backups until secure storage itself is part of the
// client; a name that secure storage seals is refused, so no credential is ever kept here
// in the clear.
//
// Threads: main thread.

#include "app/platform/preferences_store.h"
#include "app/system_net/secure_value_store.h"

#include <functional>
#include <memory>

class PlainSecureValues final : public SecureValueStore {
public:
    using StoreProvider = std::function<Future<std::shared_ptr<PreferencesStore>>()>;

    explicit PlainSecureValues(StoreProvider store);

    Future<std::optional<QString>> read(const QString& name) override;
    Future<void> write(const QString& name, const QString& value) override;
    Future<void> remove(const QString& name) override;

    // Over the settings' preferences file.
    static PlainSecureValues& instance();

private:
    StoreProvider m_store;
};
