#include "app/platform/host_lookup.h"

#include "app/runtime/app_error.h"

#include <QHostAddress>
#include <QHostInfo>

namespace {

class SystemHostLookup final : public HostLookup {
public:
    Future<QStringList> lookup(const QString& name) override
    {
        Completer<QStringList> done;
        QHostInfo::lookupHost(name, [done](const QHostInfo& info) mutable {
            if (info.error() != QHostInfo::NoError) {
                done.failWith(AppError(QString::fromLatin1(kFailed), info.errorString()));
                return;
            }
            QStringList addresses;
            for (const QHostAddress& address : info.addresses())
                addresses << address.toString();
            if (addresses.isEmpty())
                done.failWith(AppError(QString::fromLatin1(kFailed), QStringLiteral("No address associated with hostname")));
            else
                done.complete(addresses);
        });
        return done.future();
    }
};

} // namespace

HostLookup& HostLookup::system()
{
    static SystemHostLookup lookup;
    return lookup;
}
