#include "app/system_net/tun/tun_session_state.h"

void addAddresses(AddressSet& into, const QStringList& items)
{
    for (const QString& item : items) {
        if (!into.contains(item))
            into << item;
    }
}
