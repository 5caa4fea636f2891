#include "app/pages/tools/tools_page.h"

#include "app/api/query_client.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/screens/entry_network_panel.h"
#include "app/log/secure_logger.h"
#include "app/presenters/tools/debug_two_factor_check.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/telemetry/debug_log_enabler.h"
#include "app/telemetry/screens/debug_log_panel.h"
#include "app/telemetry/screens/debug_log_texts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace {

// A header line that reacts to taps over its whole width.
class TapLabel : public QLabel {
public:
    TapLabel(const QString& text, std::function<void()> onTap, QWidget* parent)
        : QLabel(text, parent)
        , m_onTap(std::move(onTap))
    {
        setWordWrap(true);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
};

// The page's plain cards in the kit's card look: surface, a 1-px border, radius 16.
QWidget* kitCard(const QString& key, QWidget* parent)
{
    auto* card = new RoundedBox(parent);
    card->setObjectName(key);
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(16);
    return card;
}

} // namespace

ToolsPage::ToolsPage(Dependencies deps, QWidget* parent)
    : QWidget(parent)
    , m_deps(std::move(deps))
{
    setObjectName(QStringLiteral("tools_page"));
    m_net = m_deps.network.withProcessDefaults();
    m_settings = m_net.settings();
    if (!m_deps.log.chineseLocale)
        m_deps.log.chineseLocale = [] { return isChineseLocale(); };
    if (!m_deps.scope.airportId)
        m_deps.scope = DebugGrantScope::Sources::production();
    if (!m_deps.verify)
        m_deps.verify = [](QString code) { return verifyDebugTwoFactor(QueryClient::instance(), std::move(code)); };
    if (!m_deps.crashTriggersAvailable)
        m_deps.crashTriggersAvailable
            = [] { return KilnFfiBindings::instanceExists() && KilnFfiBindings::instance().hasDebugCrashTriggers(); };
    if (!m_deps.crash)
        m_deps.crash = [](CrashTrigger trigger) {
            KilnFfiBindings& core = KilnFfiBindings::instance();
            switch (trigger) {
            case CrashTrigger::panic:
                return core.debugTriggerPanic();
            case CrashTrigger::segfault:
                return core.debugTriggerSegfault();
            case CrashTrigger::divzero:
                return core.debugTriggerDivzero();
            }
        };

    const AppLocalizations& l = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(12);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    m_iconTile = new RoundedBox(content);
    m_iconTile->setRadius(14);
    m_iconTile->setFill(role::atPercent(&AppColors::accent, 14));
    m_iconTile->setFixedSize(56, 56);
    auto* tileLayout = new QHBoxLayout(m_iconTile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new IconView(AppIcon::routingRules, 28, role::of(&AppColors::accent), m_iconTile), 0, Qt::AlignCenter);
    header->addWidget(m_iconTile, 0, Qt::AlignTop);
    auto* headings = new QVBoxLayout;
    auto* title = new TapLabel(
        l.toolbox(), [this] { onTitleTap(); }, content);
    title->setObjectName(QStringLiteral("tools_title"));
    m_title = title;
    auto* subtitle = new TapLabel(
        l.toolboxSummary(), [this] { onSubtitleTap(); }, content);
    subtitle->setObjectName(QStringLiteral("tools_subtitle"));
    headings->addWidget(title);
    headings->addWidget(subtitle);
    header->addLayout(headings, 1);
    m_pill = new QLabel(AppLocalizations::of().debugOn(), content);
    m_pill->setObjectName(QStringLiteral("tools_debug_pill"));
    header->addWidget(m_pill, 0, Qt::AlignTop);
    column->addLayout(header);

    m_debugCard = kitCard(QStringLiteral("tools_debug_card"), content);
    auto* card = new QVBoxLayout(m_debugCard);
    card->setContentsMargins(16, 16, 16, 16);
    auto* cardTitle = new QLabel(AppLocalizations::of().debugModeEnabled(), m_debugCard);
    cardTitle->setObjectName(QStringLiteral("tools_debug_card_title"));
    card->addWidget(cardTitle);
    auto* cardText = new QLabel(AppLocalizations::of().encryptedLoggingStaysActiveOnly(), m_debugCard);
    cardText->setWordWrap(true);
    card->addWidget(cardText);
    auto* disable = new QPushButton(AppLocalizations::of().disableDebug(), m_debugCard);
    disable->setObjectName(QStringLiteral("tools_debug_disable"));
    connect(disable, &QPushButton::clicked, this, &ToolsPage::disableDebugSession);
    card->addWidget(disable, 0, Qt::AlignLeft);
    column->addWidget(m_debugCard);

    // The entry network panel of the entry pool goes here, in its always-shown form.
    auto* entryNetwork = new QWidget(content);
    entryNetwork->setObjectName(QStringLiteral("tools_entry_network_slot"));
    m_entryNetworkSlot = new QVBoxLayout(entryNetwork);
    m_entryNetworkSlot->setContentsMargins(0, 0, 0, 0);
    m_entryNetworkSlot->addWidget(new EntryNetworkPanel(false, entryNetwork));
    column->addWidget(entryNetwork);

    buildToolCards(content, column);

    m_panel = new DebugLogPanel(m_deps.log, content);
    m_panel->setMinimumHeight(260);
    column->addWidget(m_panel);
    m_crashTests = buildCrashTests(content);
    column->addWidget(m_crashTests);
    column->addStretch(1);

    connect(&logger(), &SecureLogger::enabledChanged, this, &ToolsPage::updateDebugState);
    updateDebugState();
    // The debug card's and the crash tests' plain buttons in the kit's look.
    applyButtonLooksBelow(this);
}

void ToolsPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Narrow pages use the smaller header.
    const bool compact = width() < 760;
    QFont font = m_title->font();
    font.setPixelSize(compact ? 24 : 28);
    font.setBold(true);
    m_title->setFont(font);
    m_iconTile->setFixedSize(compact ? QSize(48, 48) : QSize(56, 56));
}

SecureLogger& ToolsPage::logger() const
{
    return m_deps.log.logger ? *m_deps.log.logger : SecureLogger::instance();
}

bool ToolsPage::chinese() const
{
    return m_deps.log.chineseLocale();
}

const AppLocalizations& ToolsPage::texts() const
{
    return lookupAppLocalizations(chinese() ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
}

void ToolsPage::updateDebugState()
{
    m_debugActive = logger().isActive();
    m_pill->setVisible(m_debugActive);
    m_debugCard->setVisible(m_debugActive);
    // Without a session the client logs panel is absent.
    m_panel->setVisible(m_debugActive);
    m_crashTests->setVisible(
        m_debugActive && logger().sessionType() == DebugLogSessionType::airportTwoFactor && m_deps.crashTriggersAvailable());
}

QWidget* ToolsPage::buildCrashTests(QWidget* parent)
{
    QWidget* card = kitCard(QStringLiteral("tools_crash_tests"), parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(new QLabel(AppLocalizations::of().crashCaptureTestsQaOnly(), card));
    auto* text = new QLabel(AppLocalizations::of().drivesLibzyncoreThroughAPanic(), card);
    text->setWordWrap(true);
    column->addWidget(text);
    struct Button {
        const char* key;
        QString (AppLocalizations::*label)() const;
        const char* name;
        CrashTrigger trigger;
    };
    const Button buttons[] = {
        { "tools_crash_panic", &AppLocalizations::crashTriggerPanic, "Kiln panic", CrashTrigger::panic },
        { "tools_crash_segfault", &AppLocalizations::crashTriggerSegfault, "SIGSEGV", CrashTrigger::segfault },
        { "tools_crash_divzero", &AppLocalizations::crashTriggerDivzero, "SIGFPE", CrashTrigger::divzero },
    };
    auto* row = new QHBoxLayout;
    for (const Button& b : buttons) {
        auto* button = new QPushButton((texts().*b.label)(), card);
        button->setObjectName(QString::fromLatin1(b.key));
        const CrashTrigger trigger = b.trigger;
        const QString name = QString::fromLatin1(b.name);
        connect(button, &QPushButton::clicked, this, [this, trigger, name] { confirmCrash(trigger, name); });
        row->addWidget(button);
    }
    row->addStretch(1);
    column->addLayout(row);
    return card;
}

void ToolsPage::confirmCrash(CrashTrigger trigger, const QString& name)
{
    const QString title = texts().crashConfirmTitle(name);
    const QString text = AppLocalizations::of().thisWillImmediatelyKillThe();
    // The Chinese button names the crash, the English one does not.
    const QString confirm = chinese() ? texts().crashTriggerNamed(name) : texts().crashNowAction();
    Future<std::optional<bool>> answer
        = showConfirmDialog(this, title, text, AppIcon::warning, confirm, AppLocalizations::of().cancelAction(), true);
    QPointer<ToolsPage> self(this);
    answer.onReady([self, answer, trigger, name] {
        if (!self || answer.hasError() || !answer.result().value_or(false))
            return;
        appLog(QStringLiteral("[Tools] Debug crash trigger confirmed: ") + name + QStringLiteral(" — invoking now"));
        try {
            self->m_deps.crash(trigger);
        } catch (...) {
            // A core without the export: the process keeps running and says why.
            showErrorToast(self, DebugLogView::describeVerifyError(std::current_exception(), debugVerifyErrorTexts(self->chinese())));
        }
    });
}

void ToolsPage::resetDebugTaps()
{
    m_titleTaps = 0;
    m_subtitleTaps = 0;
}

void ToolsPage::onTitleTap()
{
    if (m_debugActive)
        return;
    if (m_titleTaps < 5)
        ++m_titleTaps;
    if (m_titleTaps == 5) {
        m_subtitleTaps = 0;
        m_titleTaps = 6; // armed: further title taps change nothing
        showInfoToast(this, AppLocalizations::of().tapTheSubtitle3Times());
    }
}

void ToolsPage::onSubtitleTap()
{
    if (m_debugActive || m_titleTaps < 5)
        return;
    ++m_subtitleTaps;
    if (m_subtitleTaps < 3) {
        const QString left = QString::number(3 - m_subtitleTaps);
        showInfoToast(this, texts().subtitleTapsLeft(left));
        return;
    }
    resetDebugTaps();
    startDebugSession();
}

void ToolsPage::startDebugSession()
{
    QPointer<ToolsPage> self(this);
    DebugAccessDialog::open(this, m_deps.verify, m_deps.scope, chinese(), [self](std::optional<DebugAccessResult> result) {
        if (self && result)
            spawn(self->enableSession(std::move(*result)), QStringLiteral("debug session enable"));
    });
}

QCoro::Task<void> ToolsPage::enableSession(DebugAccessResult result)
{
    QPointer<ToolsPage> self(this);
    const DebugGrantScope::Sources sources = m_deps.scope;
    if (!result.grant.isValid() || !result.scope.stillCurrent(sources))
        co_return;
    Future<void> turn = delay(Duration(0));
    co_await turn;
    if (!self || !result.scope.stillCurrent(sources))
        co_return;
    DebugLogEnabler& enabler = m_deps.log.enabler ? *m_deps.log.enabler : DebugLogEnabler::instance();
    const QPointer<DebugLogPanel> panel = m_panel;
    const DebugGrantScope scope = result.scope;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> enable = enabler.enableWithDebugToken(
            result.grant, [scope, sources] { return scope.stillCurrent(sources); },
            [panel] {
                if (panel)
                    panel->startTailRefresh();
            });
        co_await std::move(enable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        showErrorToast(this, DebugLogView::describeVerifyError(failure, debugVerifyErrorTexts(chinese())));
    else if (scope.stillCurrent(sources))
        showSuccessToast(this, AppLocalizations::of().debugModeEnabledSentence());
}

void ToolsPage::disableDebugSession()
{
    // The panel cancels its refresh and ends the session (key dropped, logging stops).
    m_panel->stop();
    resetDebugTaps();
}
