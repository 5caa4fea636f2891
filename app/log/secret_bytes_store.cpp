#include "app/log/secret_bytes_store.h"

namespace {

SecretBytesStore*& slot()
{
    static SecretBytesStore* store = nullptr;
    return store;
}

} // namespace

SecretBytesStore* SecretBytesStore::installed()
{
    return slot();
}

void SecretBytesStore::install(SecretBytesStore* store)
{
    slot() = store;
}
