#include "app/identity/screens/device_management_page.h"

#include "app/identity/device_manager.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/busy_dialog.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/color_math.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kScenario = QStringLiteral("device-list");

// The message with a trace-id line: its own when it has one, else one for errorText.
QString withTraceLine(const UserVisibleError& presented, const QString& message, const QString& label)
{
    if (traceIdInMessage(message))
        return message;
    return message + QLatin1Char('\n') + label + QStringLiteral(": ") + presented.traceId;
}

char32_t deviceIcon(const QString& type)
{
    const QString t = type.toLower();
    if (t == QLatin1String("windows"))
        return AppIcon::deviceWindows;
    if (t == QLatin1String("macos"))
        return AppIcon::deviceMac;
    if (t == QLatin1String("linux"))
        return AppIcon::deviceLinux;
    if (t == QLatin1String("android"))
        return AppIcon::deviceAndroid;
    if (t == QLatin1String("ios"))
        return AppIcon::deviceIos;
    return AppIcon::deviceOther;
}

ThemedLabel* keyedLabel(const QString& key, const QString& text, ColorRole color, int size = 14, int weight = 400)
{
    auto* label = new ThemedLabel(text, std::move(color), size, weight);
    label->setObjectName(key);
    label->setWordWrap(true);
    return label;
}

} // namespace

DeviceManagementPage::DeviceManagementPage(bool embedded, DeviceManager* manager, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , m_embedded(embedded)
    , m_manager(manager ? manager : &DeviceManager::instance())
    , m_clock(clock ? clock : &Clock::instance())
{
    setObjectName(QStringLiteral("device_management_page"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    const AppLocalizations& l10n = AppLocalizations::of(this);
    if (!m_embedded) {
        auto* header = new QWidget;
        header->setObjectName(QStringLiteral("device_management_header"));
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(16, 8, 16, 8);
        auto* back = new QPushButton(QStringLiteral("←"));
        back->setObjectName(QStringLiteral("device_management_back_button"));
        connect(back, &QPushButton::clicked, this, [this] {
            if (Navigator* navigator = Navigator::of(this); navigator && navigator->currentPage() == this)
                navigator->pop();
        });
        m_refresh = new QPushButton(l10n.refresh());
        m_refresh->setObjectName(QStringLiteral("device_management_refresh_button"));
        m_refresh->setToolTip(l10n.refresh());
        connect(m_refresh, &QPushButton::clicked, this, [this] { load(); });
        row->addWidget(back);
        row->addWidget(
            keyedLabel(QStringLiteral("device_management_title"), l10n.deviceManagement(), role::of(&AppColors::textPrimary), 18, 600), 1);
        row->addWidget(m_refresh);
        root->addWidget(header);
    }
    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    root->addLayout(m_bodyLayout, 1);
    load();
}

DeviceManagementPage* DeviceManagementPage::open(const QWidget* context, DeviceManager* manager)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    auto* page = new DeviceManagementPage(false, manager);
    navigator->push(page);
    return page;
}

void DeviceManagementPage::load()
{
    m_loading = true;
    m_error.reset();
    rebuild();
    spawn(runLoad(QPointer<DeviceManagementPage>(this), m_manager), QStringLiteral("device list load"));
}

QCoro::Task<void> DeviceManagementPage::runLoad(QPointer<DeviceManagementPage> page, DeviceManager* manager)
{
    const int generation = ++page->m_loadGeneration;
    std::optional<DeviceListResult> result;
    std::exception_ptr failure;
    try {
        Future<DeviceListResult> list = manager->deviceList();
        result = co_await list;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!page || page->m_loadGeneration != generation)
        co_return;
    const AppLocalizations& l10n = AppLocalizations::of(page);
    if (failure) {
        page->m_error = withTraceLine(presentUserVisibleError(failure, kScenario), l10n.networkError(), page->traceLabel());
    } else if (!result->success) {
        const QString message = result->note ? noteText(l10n, *result->note) : result->error.value_or(l10n.deviceListLoadFailed());
        page->m_error = withTraceLine(presentUserVisibleError(message, kScenario), message, page->traceLabel());
    } else {
        page->m_devices = result->devices;
        page->m_maxDevices = result->maxDevices;
        page->m_unlimited = result->unlimited.value_or(result->maxDevices == 0 || result->maxDevices >= 999);
    }
    page->m_loading = false;
    page->rebuild();
    emit page->loaded();
}

void DeviceManagementPage::confirmRemove(const DeviceInfo& device)
{
    spawn(runRemoval(QPointer<DeviceManagementPage>(this), m_manager, device), QStringLiteral("device removal"));
}

QCoro::Task<void> DeviceManagementPage::runRemoval(QPointer<DeviceManagementPage> page, DeviceManager* manager, DeviceInfo device)
{
    const AppLocalizations& l10n = AppLocalizations::of(page);
    Future<std::optional<bool>> asked = showConfirmDialog(
        page, l10n.removeDevice(), l10n.confirmRemoveDevice(device.deviceName), AppIcon::warning, l10n.confirm(), l10n.cancel(), true);
    const std::optional<bool> answer = co_await asked;
    if (!page || answer != true) {
        if (page)
            emit page->removalFinished();
        co_return;
    }
    QPointer<ModalRoute> busy = showBusyDialog(page, l10n.removingDevice());
    std::optional<DeviceRemoveResult> result;
    try {
        QCoro::Task<DeviceRemoveResult> removal = manager->removeDevice(device.deviceId);
        result = co_await std::move(removal);
    } catch (...) {
        result.reset();
    }
    if (!page)
        co_return;
    if (busy)
        busy->close();
    if (result && result->success) {
        showSuccessToast(page, l10n.deviceRemoved(device.deviceName));
        page->load();
    } else {
        const QString message = !result ? QString() : refusalText(l10n, *result).trimmed();
        showErrorToast(page, message.isEmpty() ? l10n.removeDeviceFailed() : message);
    }
    emit page->removalFinished();
}

QString DeviceManagementPage::refusalText(const AppLocalizations& l10n, const DeviceRemoveResult& result)
{
    if (result.note)
        return noteText(l10n, *result.note);
    if (result.transportDiagnostic)
        return {};
    return encryptedHttpProblemText(l10n, result.problem, result.message.value_or(QString()), result.serviceMessage);
}

QString DeviceManagementPage::noteText(const AppLocalizations& l10n, DeviceNote note)
{
    switch (note) {
    case DeviceNote::emptyUser:
        return l10n.deviceUserIdEmpty();
    case DeviceNote::registrationCancelled:
        return l10n.deviceRegistrationCancelled();
    case DeviceNote::registrationDropped:
        return l10n.deviceRegistrationDropped();
    case DeviceNote::deviceLimitDropped:
        return l10n.deviceLimitResultDropped();
    case DeviceNote::noSessionUser:
        return l10n.deviceSessionNoUser();
    case DeviceNote::registrationFailed:
        return l10n.deviceRegistrationNetworkError();
    case DeviceNote::heartbeatFailed:
        return l10n.deviceHeartbeatFailed();
    case DeviceNote::listDropped:
        return l10n.deviceListDropped();
    case DeviceNote::listFailed:
        return l10n.deviceListLoadFailed();
    case DeviceNote::removalDropped:
        return l10n.deviceRemovalDropped();
    }
    return l10n.deviceListLoadFailed();
}

QString DeviceManagementPage::formatLastActive(qint64 seconds, const QDateTime& now)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    const qint64 d = t.secsTo(now);
    const qint64 minutes = d / 60;
    if (minutes < 1)
        return QStringLiteral("now");
    if (minutes < 60)
        return QString::number(minutes) + QLatin1Char('m');
    const qint64 hours = d / 3600;
    if (hours < 24)
        return QString::number(hours) + QLatin1Char('h');
    const qint64 days = d / 86400;
    if (days < 7)
        return QString::number(days) + QLatin1Char('d');
    return QStringLiteral("%1/%2").arg(t.date().month()).arg(t.date().day());
}

QString DeviceManagementPage::traceLabel() const
{
    return traceIdLabel();
}

// --- building -------------------------------------------------------------------------------------

void DeviceManagementPage::rebuild()
{
    if (m_body)
        m_body->deleteLater();
    if (m_refresh)
        m_refresh->setEnabled(!m_loading);
    QWidget* body = nullptr;
    if (m_loading) {
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("device_management_loading"));
        auto* layout = new QVBoxLayout(holder);
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0);
        ring->setFixedSize(32, 32);
        layout->addStretch();
        layout->addWidget(ring, 0, Qt::AlignCenter);
        layout->addStretch();
        body = holder;
    } else if (m_error) {
        StatePanel* panel = StatePanel::error(
            *m_error, AppLocalizations::of(this).retry(), [this] { load(); }, QStringLiteral("device_management_retry_button"));
        panel->setObjectName(QStringLiteral("device_management_error"));
        body = panel;
    } else {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("device_management_content"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(buildContent());
        body = scroll;
    }
    m_body = body;
    m_bodyLayout->addWidget(body);
}

QWidget* DeviceManagementPage::buildContent()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // Summary: the limit and the online count.
    auto* summary = new QWidget;
    summary->setObjectName(QStringLiteral("device_management_summary"));
    auto* summaryColumn = new QVBoxLayout(summary);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(new IconView(AppIcon::deviceOther, 24, role::of(&AppColors::accent)));
    titleRow->addWidget(
        keyedLabel(QStringLiteral("device_management_summary_title"), l10n.deviceManagement(), role::of(&AppColors::textPrimary), 16, 600),
        1);
    summaryColumn->addLayout(titleRow);
    summaryColumn->addWidget(keyedLabel(QStringLiteral("device_management_limit"),
        m_unlimited ? l10n.unlimitedDevices() : l10n.maxDevicesAllowed(int(m_maxDevices)), role::of(&AppColors::textSecondary)));
    const int online = int(std::count_if(m_devices.cbegin(), m_devices.cend(), [](const DeviceInfo& d) { return d.isOnline; }));
    auto* countRow = new QHBoxLayout;
    countRow->addWidget(
        keyedLabel(QStringLiteral("device_management_online_label"), l10n.onlineDevices(), role::of(&AppColors::textSecondary)));
    countRow->addStretch();
    countRow->addWidget(keyedLabel(QStringLiteral("device_management_online_count"),
        m_unlimited ? l10n.onlineCount(online) : QStringLiteral("%1 / %2").arg(online).arg(m_maxDevices), role::of(&AppColors::textPrimary),
        14, 600));
    summaryColumn->addLayout(countRow);
    if (!m_unlimited && m_maxDevices > 0) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("device_management_online_bar"));
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        bar->setValue(int(std::clamp(double(online) / double(m_maxDevices), 0.0, 1.0) * 1000.0 + 0.5));
        summaryColumn->addWidget(bar);
    }
    column->addWidget(summary);

    column->addWidget(keyedLabel(
        QStringLiteral("device_management_section_title"), l10n.registeredDevices(), role::of(&AppColors::textPrimary), 15, 600));
    if (m_devices.isEmpty()) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("device_management_empty"));
        auto* emptyColumn = new QVBoxLayout(empty);
        emptyColumn->addWidget(new IconView(AppIcon::inbox, 40, role::of(&AppColors::textMuted)), 0, Qt::AlignCenter);
        emptyColumn->addWidget(
            keyedLabel(QStringLiteral("device_management_empty_text"), l10n.noDeviceRecords(), role::of(&AppColors::textMuted)), 0,
            Qt::AlignCenter);
        column->addWidget(empty);
    } else {
        for (const DeviceInfo& device : m_devices)
            column->addWidget(buildDeviceCard(device));
    }

    auto* tips = new QWidget;
    tips->setObjectName(QStringLiteral("device_management_tips"));
    auto* tipsColumn = new QVBoxLayout(tips);
    tipsColumn->addWidget(keyedLabel(
        QStringLiteral("device_management_tips_title"), l10n.deviceManagementTips(), role::of(&AppColors::textPrimary), 14, 600));
    for (const QString& tip :
        { l10n.deviceTipAutoRegister(), l10n.deviceTipSameAccount(), l10n.deviceTipRemoveOld(), l10n.deviceTipRemovedOffline() })
        tipsColumn->addWidget(new ThemedLabel(QStringLiteral("• ") + tip, role::of(&AppColors::textSecondary), 13));
    column->addWidget(tips);
    column->addStretch();
    return content;
}

QWidget* DeviceManagementPage::buildDeviceCard(const DeviceInfo& device)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* card = new RoundedBox;
    card->setObjectName(QStringLiteral("device_card_") + device.deviceId);
    card->setProperty("highlighted", device.isCurrent);
    if (device.isCurrent) {
        // A light wash of the accent over the surface, following the theme.
        card->setFill(
            [](const AppColors& c) { return compositeOver(qRgba(qRed(c.accent), qGreen(c.accent), qBlue(c.accent), 31), c.surface); });
        card->setRadius(12);
    }
    auto* row = new QHBoxLayout(card);
    auto* icon
        = new IconView(deviceIcon(device.deviceType), 28, role::of(device.isCurrent ? &AppColors::accent : &AppColors::textSecondary));
    icon->setObjectName(QStringLiteral("device_card_icon"));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    auto* first = new QHBoxLayout;
    ThemedLabel* name = keyedLabel(QStringLiteral("device_card_name"), device.deviceName, role::of(&AppColors::textPrimary), 15, 600);
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
    first->addWidget(name, 1);
    if (device.isCurrent)
        first->addWidget(
            keyedLabel(QStringLiteral("device_card_current_badge"), l10n.currentDevice(), role::of(&AppColors::accent), 12, 600));
    column->addLayout(first);

    auto* second = new QHBoxLayout;
    const ColorRole status = role::of(device.isOnline ? &AppColors::success : &AppColors::textMuted);
    second->addWidget(new ThemedLabel(QStringLiteral("●"), status, 10));
    second->addWidget(keyedLabel(QStringLiteral("device_card_status"), device.isOnline ? l10n.online() : l10n.offline(), status, 12));
    second->addWidget(keyedLabel(QStringLiteral("device_card_type"), device.deviceType, role::of(&AppColors::textSecondary), 12));
    if (device.clientVersion)
        second->addWidget(keyedLabel(
            QStringLiteral("device_card_version"), QLatin1Char('v') + *device.clientVersion, role::of(&AppColors::textSecondary), 12));
    second->addStretch();
    column->addLayout(second);
    column->addWidget(keyedLabel(QStringLiteral("device_card_last_active"),
        l10n.lastActivity(formatLastActive(device.lastActive, m_clock->wallNow().toLocalTime())), role::of(&AppColors::textMuted), 12));
    row->addLayout(column, 1);

    if (!device.isCurrent) {
        auto* remove = new QPushButton(l10n.removeDevice());
        remove->setObjectName(QStringLiteral("device_card_remove_button"));
        connect(remove, &QPushButton::clicked, this, [this, device] { confirmRemove(device); });
        row->addWidget(remove, 0, Qt::AlignVCenter);
    }
    return card;
}
