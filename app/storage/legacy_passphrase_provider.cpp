#include "app/storage/legacy_passphrase_provider.h"

namespace {

class BuiltInLegacyPassphrase final : public LegacyPassphraseProvider {
public:
    QString legacyStoragePassphrase() const override { return QString::fromLatin1(kDefaultPassphrase); }
};

} // namespace

const LegacyPassphraseProvider& LegacyPassphraseProvider::builtIn()
{
    static const BuiltInLegacyPassphrase provider;
    return provider;
}
