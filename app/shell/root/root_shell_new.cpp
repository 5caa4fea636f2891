#include "app/shell/root/root_shell_new.h"

#include "app/auth/auth_screen_operations.h"
#include "app/auth/screens/change_password_dialog.h"
#include "app/pages/settings/profile_tab.h"
#include "app/pages/settings/settings_tab.h"
#include "app/plans/screens/plan_pages.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/shell_account_data.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_navigation.h"
#include "app/presenters/shell_node_actions.h"
#include "app/presenters/shell_node_list.h"
#include "app/presenters/update_check_schedule.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/home/home_page.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/subpage_header.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/navigator.h"
#include "app/shell/root/page_background.h"
#include "app/shell/root/shell_bottom_bar.h"
#include "app/shell/root/shell_nav_texts.h"
#include "app/shell/root/shell_title_bar.h"
#include "app/shell/root/sub_page_factory.h"
#include "app/shell/theme/clock_animation.h"
#include "app/support/screens/announcement_page.h"
#include "app/support/screens/cs_chat_page.h"
#include "app/support/screens/invite_page_new.h"

#include <QGraphicsOpacityEffect>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

constexpr Duration kFadeDuration = std::chrono::milliseconds(150);

QString subPageTitle(const QWidget* context, SubPage page)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (page) {
    case SubPage::deviceManagement:
        return l.deviceManagement();
    case SubPage::orderHistory:
        return l.orderHistory();
    case SubPage::tools:
        return l.tools();
    case SubPage::checkout:
        return l.checkoutTitle();
    case SubPage::planCatalog:
        return l.planStore();
    case SubPage::connectionHistory:
        return l.connectionHistory();
    case SubPage::ruleSubscription:
        return l.ruleSubscriptions();
    case SubPage::bundleRuntimeDetails:
        return AppLocalizations::of().bundleRuntimeDetails();
    case SubPage::customerService:
        return l.customerService();
    case SubPage::none:
        break;
    }
    return QString();
}

QString subPageKey(SubPage page)
{
    static const char* const keys[] = { "", "device_management", "order_history", "tools", "checkout", "plan_catalog", "connection_history",
        "rule_subscription", "bundle_runtime_details", "customer_service" };
    return QStringLiteral("subpage_") + QLatin1String(keys[static_cast<int>(page)]);
}

} // namespace

RootShellNew::RootShellNew(RootShellState* state, WindowManager* windowManager, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_windowManager(windowManager)
{
    setObjectName(QStringLiteral("root_shell"));
    m_state->setParent(this);
    auto* background = new PageBackground(this);
    background->lower();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_titleBar = new ShellTitleBar(m_state, m_windowManager, this);
    column->addWidget(m_titleBar);
    m_content = new QWidget(this);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->setSpacing(0);
    column->addWidget(m_content, 1);
    m_bottomBar = new ShellBottomBar(m_state, this);
    column->addWidget(m_bottomBar);

    m_fadeAnimation = new ClockAnimation(kFadeDuration, this);
    m_fadeAnimation->setCurve(cubicBezier(0.215, 0.61, 0.355, 1.0));
    m_fadeAnimation->setReverseCurve(cubicBezier(0.215, 0.61, 0.355, 1.0));
    m_fadeAnimation->jumpToEnd();
    connect(m_fadeAnimation, &ClockAnimation::valueChanged, this, [this](double value) { setContentOpacity(value); });

    connect(m_state, &RootShellState::changed, this, &RootShellNew::rebuild);
    connect(m_state, &RootShellState::inputsChanged, this, [this] {
        clearPageCache();
        rebuild();
    });
    connect(&LocaleController::instance(), &LocaleController::localeChanged, this, &RootShellNew::retranslate);
    // Kept below everything else, filling the shell.
    background->setObjectName(QStringLiteral("shell_page_background"));
    background->setGeometry(rect());
    rebuild();
}

RootShellNew::~RootShellNew()
{
    // The state's disposal runs first, while the pages it may still call exist.
    delete m_state;
    m_state = nullptr;
}

void RootShellNew::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (auto* background = findChild<PageBackground*>(QString(), Qt::FindDirectChildrenOnly))
        background->setGeometry(rect());
    if (ShellLayoutRules::forWidth(event->size().width()) != m_layout)
        rebuild();
}

void RootShellNew::retranslate()
{
    // Later: the switch may come from a tap on a control of the page that goes. The home page
    // stays (it keeps the search and the picker) and words itself anew on every rebuild.
    for (auto it = m_pageCache.begin(); it != m_pageCache.end();) {
        if (it.key() == 0) {
            ++it;
            continue;
        }
        // The shown one leaves the layout when the rebuild below puts its successor in.
        if (it.value())
            it.value()->deleteLater();
        m_pageDeps.remove(it.key());
        it = m_pageCache.erase(it);
    }
    if (m_subPageView) {
        m_contentLayout->removeWidget(m_subPageView);
        m_subPageView->hide();
        m_subPageView->deleteLater();
        m_subPageView = nullptr;
        m_builtSubPage = SubPage::none;
    }
    m_state->updateTrayLabels();
    rebuild();
}

void RootShellNew::clearPageCache()
{
    for (const QPointer<QWidget>& page : std::as_const(m_pageCache)) {
        if (page)
            page->deleteLater();
    }
    m_pageCache.clear();
    m_pageDeps.clear();
}

QWidget* RootShellNew::cachedTabPage(int tab, const QVariantList& dependencies, const std::function<QWidget*()>& builder)
{
    const QPointer<QWidget> cached = m_pageCache.value(tab);
    if (cached && m_pageDeps.value(tab) == dependencies)
        return cached;
    if (cached && cached != m_shownPage)
        cached->deleteLater();
    QWidget* page = builder();
    m_buildCounts[tab] += 1;
    m_pageCache.insert(tab, page);
    m_pageDeps.insert(tab, dependencies);
    return page;
}

void RootShellNew::changePassword()
{
    const QPointer<RootShellNew> self(this);
    const Future<QVariant> closed = ChangePasswordDialog::open(this, [](QString current, QString next) -> QCoro::Task<void> {
        co_await AuthScreenOperations::production().changePassword(current, next);
    });
    // The dialog answers true only after a change; anything else shows nothing.
    closed.onReady(this, [self, closed] {
        if (self && !closed.hasError() && closed.result().toBool())
            showSuccessToast(self, AppLocalizations::of(self).passwordChanged());
    });
}

QWidget* RootShellNew::buildProfilePage()
{
    ProfilePage::Actions actions;
    RootShellState* state = m_state;
    const QPointer<RootShellNew> self(this);
    // Offered only while the service's cached capability says so when the page is built.
    if (AuthScreenOperations::production().cachedFlag(QStringLiteral("change_pwd"))) {
        actions.changePassword = [self] {
            if (self)
                self->changePassword();
        };
    }
    actions.openDevices = [state] { state->navigation().openDeviceManagement(); };
    actions.openOrders = [state] { state->navigation().openOrderHistory(); };
    actions.openNetworkSettings = [state] { state->navigation().openNetworkSettings(); };
    const auto document = [state, self](ShellPageActions::Document which, void (RootShellNew::*open)()) -> std::function<void()> {
        if (state->brandingUrl(which).isEmpty())
            return {};
        return [self, open] {
            if (self)
                (self.data()->*open)();
        };
    };
    actions.openHelp = document(ShellPageActions::Document::help, &RootShellNew::openHelp);
    actions.openTerms = document(ShellPageActions::Document::terms, &RootShellNew::openTerms);
    actions.openPrivacy = document(ShellPageActions::Document::privacy, &RootShellNew::openPrivacy);
    if (state->customerServiceEnabled()) {
        // The profile's way there: the chat as a page of its own, with its own header.
        actions.openCustomerService = [self] {
            if (Navigator* navigator = self ? Navigator::of(self) : nullptr)
                navigator->push(new CsChatPage(CsChatPage::Options { std::nullopt, false }));
        };
    }
    actions.openBundleRuntime = [state] { state->navigation().openBundleRuntimeDetails(); };
    actions.checkForUpdates = [state] { spawn(state->updates().checkNow(), QStringLiteral("update check")); };
    actions.logout = [state] { state->logout(); };
    return buildProfileTab(*m_state, std::move(actions), m_content);
}

QWidget* RootShellNew::buildTabPage(int tab)
{
    const bool desktop = m_layout == ShellLayout::desktop;
    switch (tab) {
    case 1: {
        const AccountFigures& figures = m_state->account().figures();
        return cachedTabPage(1, PlanPages::subscriptionDependencies(desktop, figures), [this] {
            RootShellState* state = m_state;
            return PlanPages::subscriptionTab(
                m_state->account().figures(), m_state->navigation(),
                [state] { spawn(state->account().reloadAccountData(), QStringLiteral("account data reload")); }, m_content);
        });
    }
    case 5:
        return cachedTabPage(5, {}, [this] { return buildSettingsTab(*m_state, m_content); });
    case 2:
        return cachedTabPage(2, {}, [this] { return new InvitePageNew({}, m_content); });
    case 3:
        return cachedTabPage(3, {}, [this] { return new AnnouncementPage({}, m_content); });
    case 4:
        return cachedTabPage(4,
            { m_state->customerServiceEnabled(), !m_state->brandingUrl(ShellPageActions::Document::help).isEmpty(),
                !m_state->brandingUrl(ShellPageActions::Document::terms).isEmpty(),
                !m_state->brandingUrl(ShellPageActions::Document::privacy).isEmpty() },
            [this] { return buildProfilePage(); });
    default:
        break;
    }
    // The home page stays; every build of the shell hands it fresh inputs.
    auto* home = qobject_cast<HomePage*>(m_pageCache.value(0).data());
    if (!home) {
        home = new HomePage(m_state->homePageInputs(), HomePage::Neighbours {}, m_content);
        // Traffic and latencies change more often than the rest and reach the page directly.
        connect(&m_state->presenter(), &ShellConnectionPresenter::trafficChanged, home, &HomePage::setTraffic);
        connect(&m_state->nodeActions(), &ShellNodeActions::nodeListRevisionChanged, home, &HomePage::setNodeListRevision);
        m_pageCache.insert(0, home);
        m_buildCounts[0] += 1;
    } else {
        home->setInputs(m_state->homePageInputs());
    }
    return home;
}

QWidget* RootShellNew::buildSubPageView(bool headerForced)
{
    const SubPage page = m_state->navigation().subPage();
    if (page == SubPage::none)
        return nullptr;
    if (page == SubPage::checkout && !m_state->navigation().selectedPlan().isValid())
        return nullptr;
    if (page == SubPage::customerService && !m_state->customerServiceEnabled()) {
        const QPointer<RootShellNew> self(this);
        Clock::instance().singleShot(Duration(0), this, [self] {
            if (self && self->m_state->navigation().subPage() == SubPage::customerService)
                self->m_state->navigation().closeSubPage();
        });
        return nullptr;
    }
    auto* view = new QWidget(m_content);
    view->setObjectName(QStringLiteral("shell_subpage_view"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QString title = subPageTitle(this, page);
    if (headerForced || page != SubPage::customerService) {
        ShellNavigation* nav = &m_state->navigation();
        auto* header = new SubpageHeader(
            title, [nav] { nav->closeSubPage(); }, nullptr, 24, view);
        header->setObjectName(QStringLiteral("shell_subpage_header"));
        column->addWidget(header);
    }
    QWidget* content = nullptr;
    if (page == SubPage::orderHistory || page == SubPage::checkout || page == SubPage::planCatalog) {
        content = new QWidget(view);
        content->setObjectName(subPageKey(page));
        auto* holder = new QVBoxLayout(content);
        holder->setContentsMargins(0, 0, 0, 0);
        const AccountFigures& figures = m_state->account().figures();
        ShellNavigation& nav = m_state->navigation();
        QWidget* planPage = page == SubPage::orderHistory ? PlanPages::orderHistory(nav, content)
            : page == SubPage::checkout                   ? PlanPages::checkout(figures, nav, content)
                                                          : PlanPages::planStore(figures, nav, content);
        if (planPage)
            holder->addWidget(planPage);
    }
    std::optional<QString> chatNode;
    if (const std::optional<ServerNode>& node = m_state->nodeList().currentNode(); node && page == SubPage::customerService)
        chatNode = node->name();
    column->addWidget(content ? content : SubPageFactory::instance().build(page, subPageKey(page), title, view, chatNode), 1);
    return view;
}

void RootShellNew::showTabContent()
{
    if (m_subPageView) {
        m_subPageView->deleteLater();
        m_subPageView = nullptr;
        m_builtSubPage = SubPage::none;
    }
    const int tab = m_state->navigation().shownTab();
    QWidget* page = buildTabPage(tab);
    if (page != m_shownPage) {
        if (m_shownPage) {
            m_contentLayout->removeWidget(m_shownPage);
            m_shownPage->hide();
        }
        m_shownPage = page;
        m_contentLayout->addWidget(page, 1);
        page->show();
    }
    m_content->setObjectName(QStringLiteral("page_content_") + ShellNavTexts::keySuffix(tab));
    const bool compact = m_layout == ShellLayout::compact;
    m_contentLayout->setContentsMargins(0, 0, 0, compact ? 16 : 0);
}

void RootShellNew::showSubPage()
{
    const SubPage page = m_state->navigation().subPage();
    const bool headerForced = m_layout == ShellLayout::compact;
    if (m_shownPage) {
        m_contentLayout->removeWidget(m_shownPage);
        m_shownPage->hide();
        m_shownPage = nullptr;
    }
    if (!m_subPageView || m_builtSubPage != page || m_builtHeaderForced != headerForced) {
        if (m_subPageView)
            m_subPageView->deleteLater();
        m_subPageView = buildSubPageView(headerForced);
        m_builtSubPage = page;
        m_builtHeaderForced = headerForced;
        if (m_subPageView) {
            m_contentLayout->addWidget(m_subPageView, 1);
            m_subPageView->show();
        }
    }
    m_content->setObjectName(headerForced ? QString() : QStringLiteral("page_content_subpage"));
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
}

void RootShellNew::rebuild()
{
    if (!m_state)
        return;
    const ShellLayout layout = ShellLayoutRules::forWidth(width());
    if (layout != m_layout) {
        m_layout = layout;
        // The subscription page depends on the layout; the sub-page header too.
    }
    const ShellNavigation& nav = m_state->navigation();
    const bool subPageOpen = nav.subPage() != SubPage::none;
    m_titleBar->setVisible(m_layout == ShellLayout::desktop);
    m_bottomBar->setVisible(m_layout == ShellLayout::compact && !subPageOpen);
    m_titleBar->refresh();
    m_bottomBar->refresh();
    if (subPageOpen)
        showSubPage();
    else
        showTabContent();

    const bool fadeOut = nav.tabSwitching();
    if (fadeOut != m_fadedOut) {
        m_fadedOut = fadeOut;
        m_fadeAnimation->setDuration(animationDuration(this, kFadeDuration));
        if (fadeOut)
            m_fadeAnimation->reverse();
        else
            m_fadeAnimation->forward();
    }
}

void RootShellNew::setContentOpacity(double opacity)
{
    // Only while it fades: a standing opacity effect would hold the page's own effects (card
    // shadows, dimmed rows) inside it, and Qt paints nested effects in the wrong places.
    if (opacity >= 1.0) {
        m_content->setGraphicsEffect(nullptr);
        return;
    }
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_content->graphicsEffect());
    if (!fade) {
        fade = new QGraphicsOpacityEffect(m_content);
        m_content->setGraphicsEffect(fade);
    }
    fade->setOpacity(opacity);
}
