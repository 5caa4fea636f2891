/*
 * Builds the profile page's values on demand from its neighbours' callbacks and refreshes what
 * lies behind them. snapshot() copies the current account figures, then lays the device counts
 * over them, from the last good list fetched here or else from the cached pair. load() reloads the
 * account and fetches the devices, keeps and stores a successful list, and emits changed() before
 * it reports an account failure.
 */
#include "app/presenters/settings/profile_source.h"

#include "app/presenters/account_figures.h"
#include "app/runtime/spawn.h"

#include <QPointer>

void ProfileSnapshot::applyFigures(const AccountFigures& figures)
{
    if (figures.userInfo) {
        email = figures.userInfo->email;
        balance = figures.balance;
    }
    // With no plan id the plan fields keep their defaults and accountKnown stays false; the e-mail
    // and balance above may be filled all the same.
    if (!figures.planId)
        return;
    accountKnown = true;
    usedGiB = figures.usedGb;
    totalGiB = figures.totalGb;
    planActive = figures.planActive;
    // Id 0 is a loaded account that holds no plan, unlike a missing id, which means nothing is
    // known yet.
    noPlan = *figures.planId == 0;
    expiryText = figures.expiryText.isEmpty() ? std::nullopt : std::optional(figures.expiryText);
    planName = figures.planName.isEmpty() ? std::nullopt : std::optional(figures.planName);
}

void ProfileSnapshot::applyDeviceList(const DeviceListResult& result)
{
    if (!result.success)
        return;
    int online = 0;
    for (const DeviceInfo& device : result.devices)
        online += device.isOnline ? 1 : 0;
    // The count is of devices online, not of the list: five devices with two online give 2.
    deviceCount = online;
    if (result.maxDevices >= 0) {
        deviceLimit = int(result.maxDevices);
        // An explicit flag wins. Without one, a limit of 0 or of 999 and more means unlimited,
        // while 5 is a real limit.
        unlimitedDevices = result.unlimited.value_or(result.maxDevices == 0 || result.maxDevices >= 999);
    }
}

ProfileSource::ProfileSource(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

ProfileSnapshot ProfileSource::snapshot() const
{
    ProfileSnapshot snapshot;
    if (m_n.figures)
        snapshot.applyFigures(m_n.figures());
    if (m_devices) {
        snapshot.applyDeviceList(*m_devices);
    } else if (const auto cached = m_n.cachedDevices ? m_n.cachedDevices() : std::nullopt) {
        snapshot.deviceCount = cached->first;
        snapshot.deviceLimit = cached->second;
    }
    return snapshot;
}

QString ProfileSource::coreVersionText() const
{
    const std::optional<QString> version = m_n.coreVersion ? m_n.coreVersion() : std::nullopt;
    return version && !version->isEmpty() ? *version : QStringLiteral("--");
}

Future<void> ProfileSource::load()
{
    // The guarded pointer and the copied neighbours are parameters, not captures, so they live in
    // the coroutine's frame after the lambda itself is gone.
    return toFuture([](QPointer<ProfileSource> self, Neighbours n) -> QCoro::Task<void> {
        Future<void> account = n.reloadAccount ? n.reloadAccount() : Future<void>::ready();
        Future<DeviceListResult> devices = n.deviceList ? n.deviceList() : Future<DeviceListResult>::ready(DeviceListResult {});
        std::exception_ptr failure;
        try {
            co_await account;
        } catch (...) {
            failure = std::current_exception();
        }
        DeviceListResult list;
        try {
            list = co_await devices;
        } catch (...) {
            list = DeviceListResult {};
        }
        if (!self)
            co_return;
        if (list.success) {
            self->m_devices = list;
            if (n.storeDevices)
                n.storeDevices(list);
        }
        // Emitted before the rethrow, so listeners also pick up a new device list when the account
        // reload failed.
        emit self->changed();
        if (failure)
            std::rethrow_exception(failure);
    }(QPointer<ProfileSource>(this), m_n));
}
