// The tools page's seven cards and their actions.

#include "app/pages/tools/tool_card.h"
#include "app/pages/tools/tools_page.h"

#include "app/presenters/tools/network_checks.h"
#include "app/presenters/tools/ping_tool.h"
#include "app/runtime/data_size.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

const char* const kCardIds[] = { "diagnosis", "wifi", "speed", "dns_lookup", "dns_flush", "ping", "tcping" };
const char* const kModeKeys[] = { "tools_speed_mode_quick", "tools_speed_mode_standard", "tools_speed_mode_accurate" };

AppTextField* inputField(const char* key, const QString& text, const QString& hint, QWidget* parent)
{
    auto* field = new AppTextField(parent);
    field->setObjectName(QString::fromLatin1(key));
    field->setText(text);
    field->setPlaceholderText(hint);
    field->setMinimumHeight(40);
    return field;
}

QString joinedDistinct(QStringList addresses)
{
    addresses.removeDuplicates();
    return addresses.join(QStringLiteral(", "));
}

QString connectionKindLabel(const AppLocalizations& l, ConnectionKind kind)
{
    switch (kind) {
    case ConnectionKind::bluetooth:
        return l.networkBluetooth();
    case ConnectionKind::wifi:
        return l.networkWifi();
    case ConnectionKind::ethernet:
        return l.networkEthernet();
    case ConnectionKind::mobile:
        return l.networkMobile();
    case ConnectionKind::none:
        return l.networkNone();
    case ConnectionKind::vpn:
        return l.networkVpn();
    case ConnectionKind::other:
        break;
    }
    return l.other();
}

} // namespace

void ToolsPage::buildToolCards(QWidget* content, QVBoxLayout* column)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    struct CardRow {
        Tool tool;
        char32_t icon;
        QString title;
        QString button;
        void (ToolsPage::*action)();
    };
    const CardRow rows[] = {
        { Tool::diagnosis, AppIcon::info, l.networkDiagnosis(), l.startDiagnosis(), &ToolsPage::runNetworkDiagnosis },
        { Tool::wifi, AppIcon::lock, l.wifiSecurityCheck(), l.startCheck(), &ToolsPage::runWifiSecurityCheck },
        { Tool::speed, AppIcon::latencyTest, l.speedTest(), l.startSpeedTest(), &ToolsPage::runSpeedTest },
        { Tool::dnsLookup, AppIcon::search, l.dnsLookup(), l.startLookup(), &ToolsPage::runDnsLookup },
        { Tool::dnsFlush, AppIcon::refresh, l.dnsCacheFlush(), l.flushDnsCacheAction(), &ToolsPage::runDnsFlush },
        { Tool::ping, AppIcon::node, l.ping(), l.startPing(), &ToolsPage::runPing },
        { Tool::tcping, AppIcon::globalMode, l.tcping(), l.startTcping(), &ToolsPage::runTcping },
    };
    for (const CardRow& row : rows) {
        auto action = row.action;
        auto* card = new ToolCard(
            QString::fromLatin1(kCardIds[static_cast<int>(row.tool)]), row.icon, row.title, row.button,
            [this, action] { (this->*action)(); }, [this](const QString& text) { copyToClipboard(text); }, content);
        // Nothing run yet: the placeholder names the button.
        const QString placeholder = l.tapToShowResults(row.button);
        card->setPlaceholder(placeholder);
        card->setResult(placeholder);
        m_cards[static_cast<int>(row.tool)] = card;
        column->addWidget(card);
    }

    card(Tool::speed)->body()->addWidget(buildSpeedModeRow(card(Tool::speed)));
    m_domain = inputField("tools_dns_domain", m_settings.testHost, l.enterDomainHintFor(m_settings.testHost), card(Tool::dnsLookup));
    card(Tool::dnsLookup)->body()->addWidget(m_domain);
    m_pingTarget = inputField("tools_ping_target", m_settings.pingTarget, l.enterHostOrIpHint(), card(Tool::ping));
    card(Tool::ping)->body()->addWidget(m_pingTarget);
    auto* tcpingRow = new QHBoxLayout;
    tcpingRow->setSpacing(8);
    m_tcpingHost = inputField("tools_tcping_host", m_settings.pingTarget, l.host(), card(Tool::tcping));
    m_tcpingPort = inputField("tools_tcping_port", QStringLiteral("443"), l.port(), card(Tool::tcping));
    m_tcpingPort->setInputMethodHints(Qt::ImhDigitsOnly);
    tcpingRow->addWidget(m_tcpingHost, 3);
    tcpingRow->addWidget(m_tcpingPort, 1);
    card(Tool::tcping)->body()->addLayout(tcpingRow);
    connect(m_domain, &QLineEdit::returnPressed, this, &ToolsPage::runDnsLookup);
    connect(m_pingTarget, &QLineEdit::returnPressed, this, &ToolsPage::runPing);
    connect(m_tcpingPort, &QLineEdit::returnPressed, this, &ToolsPage::runTcping);
}

QString ToolsPage::speedModeLabel(SpeedTest::Mode mode) const
{
    const AppLocalizations& l = AppLocalizations::of(this);
    switch (mode) {
    case SpeedTest::Mode::quick:
        return l.speedTestQuick();
    case SpeedTest::Mode::standard:
        break;
    case SpeedTest::Mode::accurate:
        return l.speedTestAccurate();
    }
    return l.speedTestStandard();
}

QWidget* ToolsPage::buildSpeedModeRow(QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new ThemedLabel(AppLocalizations::of(this).speedTestMode(), role::of(&AppColors::textSecondary), 13, 500, row));
    for (SpeedTest::Mode mode : { SpeedTest::Mode::quick, SpeedTest::Mode::standard, SpeedTest::Mode::accurate }) {
        auto* chip = new RoundedBox;
        chip->setRadius(14);
        auto* inner = new QHBoxLayout(chip);
        inner->setContentsMargins(12, 5, 12, 5);
        inner->addWidget(new ThemedLabel(speedModeLabel(mode), role::of(&AppColors::textPrimary), 13, 400, chip));
        TapSurface::Options options;
        options.onTap = [this, mode] { setSpeedTestMode(mode); };
        options.semanticLabel = speedModeLabel(mode);
        options.cornerRadius = 14;
        auto* tap = new TapSurface(chip, options, row);
        tap->setObjectName(QString::fromLatin1(kModeKeys[static_cast<int>(mode)]));
        m_speedChips[static_cast<int>(mode)] = chip;
        layout->addWidget(tap);
    }
    layout->addStretch(1);
    updateSpeedChips();
    return row;
}

void ToolsPage::setSpeedTestMode(SpeedTest::Mode mode)
{
    // The mode of a running test stays the one it started with; the chips wait for it.
    if (card(Tool::speed)->isBusy())
        return;
    m_speedMode = mode;
    updateSpeedChips();
}

void ToolsPage::updateSpeedChips()
{
    for (int i = 0; i < int(m_speedChips.size()); ++i) {
        RoundedBox* chip = m_speedChips[i];
        const bool selected = i == static_cast<int>(m_speedMode);
        chip->setFill(selected ? role::atPercent(&AppColors::accent, 15) : role::of(&AppColors::surfaceRaised));
        chip->setBorder(selected ? role::atPercent(&AppColors::accent, 45) : role::of(&AppColors::border), 1.0);
        if (auto* label = chip->findChild<ThemedLabel*>()) {
            QFont font = label->font();
            font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
            label->setFont(font);
            label->setColorRole(role::of(selected ? &AppColors::accent : &AppColors::textPrimary));
        }
        chip->setProperty("selected", selected);
    }
}

void ToolsPage::copyToClipboard(const QString& text)
{
    if (text.trimmed().isEmpty())
        return;
    QGuiApplication::clipboard()->setText(text);
    showSuccessToast(this, AppLocalizations::of(this).copiedToClipboard());
}

NetworkChecks ToolsPage::networkChecks() const
{
    return NetworkChecks({ m_net.connectivity, m_net.interfaces, m_net.lookup, m_net.launcher, m_net.dnsCache, m_net.clock });
}

PingTool ToolsPage::pingTool() const
{
    return PingTool({ m_net.launcher, m_net.lookup, {}, m_net.clock });
}

bool ToolsPage::begin(Tool tool)
{
    ToolCard* c = card(tool);
    if (c->isBusy())
        return false;
    c->setBusy(true);
    return true;
}

void ToolsPage::finish(QPointer<ToolsPage> self, Tool tool, const std::optional<QString>& text)
{
    if (!self)
        return;
    ToolCard* c = self->card(tool);
    if (text)
        c->setResult(*text);
    c->setBusy(false);
}

// --- Network diagnosis --------------------------------------------------------------------

void ToolsPage::runNetworkDiagnosis()
{
    if (begin(Tool::diagnosis))
        spawn(diagnosisTask(), QStringLiteral("tools diagnosis"));
}

QCoro::Task<void> ToolsPage::diagnosisTask()
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    const ToolsSettings settings = m_net.settings();
    NetworkChecks checks = networkChecks();
    std::optional<QString> text;
    try {
        QCoro::Task<NetworkDiagnosis> running = checks.diagnose(settings.testHost, settings.publicIpService);
        const NetworkDiagnosis report = co_await std::move(running);
        QString types = l.networkTypeUnsupported();
        if (report.kinds) {
            QStringList labels;
            for (ConnectionKind kind : describedConnectionKinds(*report.kinds))
                labels << connectionKindLabel(l, kind);
            types = labels.join(QStringLiteral(", "));
        }
        const QString dns = report.dns.addresses.isEmpty() ? l.failedWithReason(report.dns.error.value_or(l.unknownError()))
                                                           : report.dns.addresses.join(QStringLiteral(", ")) + QStringLiteral(" (")
                + QString::number(report.dns.elapsedMs) + QStringLiteral(" ms)");
        text = QStringList {
            l.networkType() + QStringLiteral(": ") + types,
            l.localIpv4() + QStringLiteral(": ")
                + (report.localAddresses.isEmpty() ? l.notDetected() : report.localAddresses.join(QStringLiteral(", "))),
            l.publicIp() + QStringLiteral(": ") + report.publicIp.value_or(l.fetchFailed()),
            l.dnsTestFor(settings.testHost) + QStringLiteral(": ") + dns,
            l.diagnosisTime() + QStringLiteral(": ") + report.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
        }.join(QLatin1Char('\n'));
    } catch (...) {
        // An unexpected failure stays with the card; it is no crash.
        text = l.diagnosisFailed(exceptionMessage(std::current_exception(), l.unknownError()));
    }
    finish(self, Tool::diagnosis, text);
}

// --- Wi-Fi security check -----------------------------------------------------------------

void ToolsPage::runWifiSecurityCheck()
{
    if (begin(Tool::wifi))
        spawn(wifiTask(), QStringLiteral("tools wifi check"));
}

QCoro::Task<void> ToolsPage::wifiTask()
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    const ToolsSettings settings = m_net.settings();
    NetworkChecks checks = networkChecks();
    std::optional<QString> text;
    try {
        QCoro::Task<WifiSecurityCheck> running = checks.checkWifi(settings.testHost, settings.publicIpService);
        const WifiSecurityCheck check = co_await std::move(running);
        switch (check.kind) {
        case WifiSecurityCheck::Kind::unsupported:
            text = l.wifiCheckUnsupported();
            break;
        case WifiSecurityCheck::Kind::notWifi:
            text = l.wifiCheckNotWifi();
            break;
        case WifiSecurityCheck::Kind::checked: {
            const QString level = check.risk == WifiRisk::high ? l.riskHigh()
                : check.risk == WifiRisk::medium               ? l.riskMedium()
                                                               : l.riskLow();
            text = QStringList {
                l.riskRating() + QStringLiteral(": ") + level + QStringLiteral(" (") + QString::number(check.score) + QStringLiteral("/100)"),
                l.localAddress() + QStringLiteral(": ")
                    + (check.localAddresses.isEmpty() ? l.notDetected() : check.localAddresses.join(QStringLiteral(", "))),
                l.publicAddress() + QStringLiteral(": ") + check.publicIp.value_or(l.fetchFailed()),
                l.dnsAvailable() + QStringLiteral(": ") + (check.dnsOk ? l.yes() : l.no()),
                QString(),
                l.recommendations() + QStringLiteral(":"),
                l.wifiTipAvoidOpenWifi(),
                l.wifiTipEnableProxy(),
                l.wifiTipNoAutoJoin(),
                l.wifiTipKeepUpdated(),
            }.join(QLatin1Char('\n'));
            break;
        }
        }
    } catch (...) {
        text = l.wifiCheckFailed(exceptionMessage(std::current_exception(), l.unknownError()));
    }
    finish(self, Tool::wifi, text);
}

// --- Speed test ---------------------------------------------------------------------------

void ToolsPage::runSpeedTest()
{
    if (begin(Tool::speed))
        spawn(speedTask(m_speedMode), QStringLiteral("tools speed test"));
}

QString ToolsPage::speedTestFailureText(const QList<std::pair<QString, std::exception_ptr>>& failures) const
{
    // One sentence for the user: a source that answered says more than one that could not
    // be reached, and the addresses tried are the operator's business, not the user's.
    const AppLocalizations& l = AppLocalizations::of(this);
    for (const auto& failure : failures) {
        try {
            std::rethrow_exception(failure.second);
        } catch (const SpeedTestError& e) {
            if (e.code() == QLatin1String(SpeedTestError::kStatus))
                return l.speedTestRequestFailed(QString::number(e.status()));
            return l.speedTestFailed(l.speedTestInsufficientData());
        } catch (...) {
        }
    }
    return l.speedTestFailed(l.speedTestNoServerReached());
}

QCoro::Task<void> ToolsPage::speedTask(SpeedTest::Mode mode)
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    const QStringList sources = m_net.settings().speedTestSources;
    const QString modeLabel = speedModeLabel(mode);
    SpeedTest test({ m_net.connected, m_net.proxyPort, m_net.clock });
    std::optional<QString> text;
    try {
        QCoro::Task<SpeedTest::Outcome> running = test.run(mode, sources, [self] { return !self; });
        const SpeedTest::Outcome outcome = co_await std::move(running);
        if (!self)
            co_return;
        if (const std::optional<SpeedTest::Result>& r = outcome.result) {
            text = QStringList {
                l.mode() + QStringLiteral(": ") + modeLabel,
                l.downloadSpeed() + QStringLiteral(": ") + QString::number(r->megabitsPerSecond, 'f', 2) + QStringLiteral(" Mbps"),
                l.downloadedData() + QStringLiteral(": ") + formatDataSize(double(r->bytes)),
                l.elapsed() + QStringLiteral(": ") + QString::number(r->seconds, 'f', 2) + QStringLiteral(" s"),
                l.target() + QStringLiteral(": ") + r->source,
            }.join(QLatin1Char('\n'));
        } else {
            text = speedTestFailureText(outcome.failures);
        }
    } catch (...) {
        if (self)
            text = l.speedTestFailed(exceptionMessage(std::current_exception(), l.unknownError()));
    }
    finish(self, Tool::speed, text);
}

// --- DNS lookup and flush -----------------------------------------------------------------

void ToolsPage::runDnsLookup()
{
    if (card(Tool::dnsLookup)->isBusy())
        return;
    const QString domain = m_domain->text().trimmed();
    if (domain.isEmpty()) {
        card(Tool::dnsLookup)->setResult(AppLocalizations::of(this).enterDomainPrompt());
        return;
    }
    begin(Tool::dnsLookup);
    spawn(dnsLookupTask(domain), QStringLiteral("tools dns lookup"));
}

QCoro::Task<void> ToolsPage::dnsLookupTask(QString domain)
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    NetworkChecks checks = networkChecks();
    QCoro::Task<HostLookupOutcome> resolving = checks.lookup(domain, NetworkChecks::kLookupLimit);
    const HostLookupOutcome found = co_await std::move(resolving);
    std::optional<QString> text;
    if (found.addresses.isEmpty())
        text = l.dnsLookupFailed(found.error.value_or(l.unknownError()));
    else
        text = QStringList {
            l.domain() + QStringLiteral(": ") + domain,
            l.result() + QStringLiteral(": ") + joinedDistinct(found.addresses),
            l.elapsed() + QStringLiteral(": ") + QString::number(found.elapsedMs) + QStringLiteral(" ms"),
        }.join(QLatin1Char('\n'));
    finish(self, Tool::dnsLookup, text);
}

void ToolsPage::runDnsFlush()
{
    if (begin(Tool::dnsFlush))
        spawn(dnsFlushTask(), QStringLiteral("tools dns flush"));
}

QCoro::Task<void> ToolsPage::dnsFlushTask()
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    NetworkChecks checks = networkChecks();
    std::optional<QString> text;
    try {
        QCoro::Task<DnsFlushResult> flushing = checks.flushDnsCache();
        const DnsFlushResult r = co_await std::move(flushing);
        if (!self)
            co_return;
        if (!r.supported) {
            text = l.dnsFlushUnsupported();
        } else {
            const QString output = r.output.trimmed();
            QStringList lines { l.command() + QStringLiteral(": ") + r.command,
                l.result() + QStringLiteral(": ")
                    + (r.ok ? l.dnsCacheFlushed() : l.dnsCacheFlushFailed(output.isEmpty() ? l.unknownError() : output)) };
            if (r.permissionIssue)
                lines << l.adminPrivilegeTip();
            if (r.ok) {
                QString host = m_domain->text().trimmed();
                if (host.isEmpty())
                    host = m_net.settings().testHost;
                QCoro::Task<HostLookupOutcome> resolving = checks.lookup(host, NetworkChecks::kLookupLimit);
                const HostLookupOutcome found = co_await std::move(resolving);
                if (!found.addresses.isEmpty())
                    lines << l.verificationResultFor(host, joinedDistinct(found.addresses));
                else
                    lines << l.verificationFailedFor(host, found.error.value_or(l.notDetected()));
            }
            text = lines.join(QLatin1Char('\n')).trimmed();
        }
    } catch (...) {
        if (self)
            text = l.dnsCacheFlushFailed(exceptionMessage(std::current_exception(), l.unknownError()));
    }
    finish(self, Tool::dnsFlush, text);
}

// --- Ping and TCP ping --------------------------------------------------------------------

void ToolsPage::runPing()
{
    ToolCard* c = card(Tool::ping);
    if (c->isBusy())
        return;
    const AppLocalizations& l = AppLocalizations::of(this);
    const QString target = m_pingTarget->text().trimmed();
    switch (PingTool::checkTarget(target)) {
    case PingTool::TargetCheck::empty:
        c->setResult(l.enterHostOrIpPrompt());
        return;
    case PingTool::TargetCheck::option:
        c->setResult(l.pingTargetNotOption());
        return;
    case PingTool::TargetCheck::ok:
        break;
    }
    begin(Tool::ping);
    c->setResult(QStringLiteral("Ping ") + target + QStringLiteral(" ..."));
    spawn(pingTask(target), QStringLiteral("tools ping"));
}

QCoro::Task<void> ToolsPage::pingTask(QString target)
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    PingTool tool = pingTool();
    QCoro::Task<PingTool::Outcome> running = tool.ping(
        target,
        [self](const QString& report) {
            if (self)
                self->card(Tool::ping)->setResult(report);
        },
        [self] { return !self; });
    const PingTool::Outcome outcome = co_await std::move(running);
    std::optional<QString> text;
    switch (outcome.kind) {
    case PingTool::Outcome::Kind::latency:
        text = l.pingSucceeded(target, outcome.latency);
        break;
    case PingTool::Outcome::Kind::report:
        text = outcome.text;
        break;
    case PingTool::Outcome::Kind::failed:
        text = l.pingFailed(outcome.text);
        break;
    case PingTool::Outcome::Kind::stopped:
        break;
    }
    finish(self, Tool::ping, text);
}

void ToolsPage::runTcping()
{
    ToolCard* c = card(Tool::tcping);
    if (c->isBusy())
        return;
    const QString host = m_tcpingHost->text().trimmed();
    const std::optional<int> port = PingTool::parsePort(m_tcpingPort->text().trimmed());
    if (host.isEmpty() || !port) {
        c->setResult(AppLocalizations::of(this).enterValidHostPort());
        return;
    }
    begin(Tool::tcping);
    spawn(tcpingTask(host, *port), QStringLiteral("tools tcping"));
}

QCoro::Task<void> ToolsPage::tcpingTask(QString host, int port)
{
    QPointer<ToolsPage> self(this);
    const AppLocalizations& l = AppLocalizations::of(this);
    PingTool tool = pingTool();
    std::optional<QString> text;
    try {
        QCoro::Task<PingTool::TcpingOutcome> running = tool.tcping(host, port, [self] { return !self; });
        const PingTool::TcpingOutcome outcome = co_await std::move(running);
        if (outcome.stopped) {
            finish(self, Tool::tcping, std::nullopt);
            co_return;
        }
        if (outcome.times.isEmpty()) {
            text = l.tcpingFailed(outcome.errors.join(QStringLiteral(" | ")));
        } else {
            text = QStringList {
                l.target() + QStringLiteral(": ") + host + QLatin1Char(':') + QString::number(port),
                l.successCount(QString::number(outcome.times.size())),
                l.latencyMin() + QStringLiteral(": ") + QString::number(outcome.times.first()) + QStringLiteral(" ms"),
                l.latencyAvg() + QStringLiteral(": ") + QString::number(meanMs(outcome.times), 'f', 1) + QStringLiteral(" ms"),
                l.latencyMax() + QStringLiteral(": ") + QString::number(outcome.times.last()) + QStringLiteral(" ms"),
            }.join(QLatin1Char('\n'));
        }
    } catch (...) {
        finish(self, Tool::tcping, std::nullopt);
        throw;
    }
    finish(self, Tool::tcping, text);
}
