// What the service, a node, a subscription, a rule set, a device, a chat or an invite names
// reads literally wherever it is shown: each place below is fed markup, and then no label on
// the window renders rich text, the markup reads as written (in a label, on a button or in a
// tooltip as the application shows it), and the local picture an <img> names is not drawn.

#include "app/identity/device_manager.h"
#include "app/identity/screens/device_management_page.h"
#include "app/pages/rules/list/rule_sub_row.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/screens/order_history_page.h"
#include "app/plans/screens/subscription_page.h"
#include "app/plans/screens/v2board_order_screen.h"
#include "app/plans/screens/v2board_plans_screen.h"
#include "app/shell/home/home_selected_route_card.h"
#include "app/shell/home/node_list_view.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/app_colors.h"
#include "app/startup/screens/update_dialog.h"
#include "app/support/notice_sanitizer.h"
#include "app/support/screens/announcement_page.h"
#include "app/support/screens/chat_picture_source.h"
#include "app/support/screens/cs_chat_page.h"
#include "app/support/screens/invite_page_new.h"
#include "app/transport/encrypted_http_errors.h"

#include "tests/chat/chat_test_support.h"
#include "tests/notices/notices_page_rig.h"
#include "tests/plans/fence_memory_storage.h"
#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_device_queries.h"
#include "tests/support/fake_device_state_store.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr QRgb kLocalFileColour = 0xFF13F7A5;

// Whether Qt lays the label's text out as rich text.
bool rendersRich(const QLabel* label)
{
    switch (label->textFormat()) {
    case Qt::PlainText:
        return false;
    case Qt::AutoText:
        return Qt::mightBeRichText(label->text());
    default:
        return true;
    }
}

// What the label shows a reader.
QString shownText(const QLabel* label)
{
    if (!rendersRich(label))
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

bool paintsLocalFile(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] | 0xFF000000) == kLocalFileColour)
                return true;
    }
    return false;
}

void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void tap(QWidget* w)
{
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The tooltip the application shows for w: its own presenter decides how the text is laid out.
QString shownToolTip(QWidget* w)
{
    const QPoint centre = w->rect().center();
    QHelpEvent event(QEvent::ToolTip, centre, w->mapToGlobal(centre));
    QApplication::sendEvent(w, &event);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (tip && top->objectName() == QLatin1String("qtooltip_label") && top->isVisible())
            return shownText(tip);
    }
    return QStringLiteral("<no tooltip shown>");
}

Plan planNamed(const QString& name)
{
    Plan p;
    p.id = 7;
    p.name = name;
    p.transfer_enable = 100;
    p.month_price = 1500;
    p.content = name;
    return p;
}

QCoro::Task<QString> thisDevice()
{
    co_return QStringLiteral("this-pc");
}
QCoro::Task<DeviceFingerprintData> noFacts()
{
    co_return DeviceFingerprintData {};
}
QCoro::Task<NetworkFacts> noNetwork()
{
    co_return NetworkFacts {};
}
QCoro::Task<QString> noName()
{
    co_return QString();
}

class NoChatPictures final : public ChatPictureSource {
public:
    Future<std::optional<QByteArray>> pickImage(QWidget*) override { return Future<std::optional<QByteArray>>::ready(std::nullopt); }
    std::optional<QByteArray> readClipboardImage() override { return std::nullopt; }
    QString readClipboardText() override { return QString(); }
};

// What a place's screen talks to, new for every place: nothing one place ordered or removed
// reaches the next.
struct Neighbours {
    explicit Neighbours(Clock& clock)
        : fences(fenceStorage.bind())
        , api(PlanOrderApi::Dependencies { &query, [](const QString& key) { return key == QLatin1String("coupon_check"); },
              [] {
                  return Future<Json>::ready(Json { { "balance", 0 } });
              } })
        , devices([this, &clock] {
            DeviceManager::Dependencies deps;
            deps.queries = &deviceQueries;
            deps.store = &deviceStore;
            deps.clock = &clock;
            deps.deviceId = [] { return thisDevice(); };
            deps.fingerprint = [] { return noFacts(); };
            deps.networkFacts = [] { return noNetwork(); };
            deps.hostName = [] { return QStringLiteral("host"); };
            deps.productName = [] { return QString(); };
            deps.computerName = [] { return noName(); };
            deps.recordSubscriptionVersion = [](const std::optional<QString>&) {};
            deps.random = [](quint64) { return quint64(0); };
            return deps;
        }())
    {
        devices.bindUser(QStringLiteral("u-1"));
    }

    FakeQueryClient query;
    FenceMemoryStorage fenceStorage;
    PlanOrderFence fences;
    PlanOrderApi api;
    FakeDeviceQueries deviceQueries;
    FakeDeviceStateStore deviceStore;
    DeviceManager devices;
    std::unique_ptr<QTemporaryDir> chatDir;
    std::unique_ptr<ChatCacheRig> chat;
    std::unique_ptr<CsChatCache> chatCache;
};

// The places below reach into the fixture, so it is open.
class ServiceTextTest : public VirtualTimeTest {
public:
    using VirtualTimeTest::advance;
    using VirtualTimeTest::clock;

    ServiceTextTest()
    {
        useEnglish();
        useLightTheme();
        QImage local(24, 24, QImage::Format_RGB32);
        local.fill(kLocalFileColour);
        localPicture = dir.filePath(QStringLiteral("p.png"));
        local.save(localPicture);
    }
    ~ServiceTextTest() override
    {
        advance(10000ms); // the last toast goes
        settle();
    }

    // A root app showing what build makes, at a desktop size.
    QWidget* show(std::function<QWidget*(QWidget*)> build)
    {
        rig = std::make_unique<NoticesPageRig>(clock());
        QWidget* page = rig->show<QWidget>(std::move(build), QSize(1200, 800));
        advance(400ms);
        settle();
        return page;
    }

    QWidget* openCheckout(const Plan& plan)
    {
        return show([this, plan](QWidget* parent) {
            V2BoardOrderScreen::Inputs in;
            in.checkout = CheckoutSession::Inputs { plan, 1, true, QStringLiteral("AIRPORT_TEST"), QStringLiteral("u") };
            in.api = &n->api;
            in.fences = &n->fences;
            in.openUrl = [](const QUrl&) { return Future<bool>::ready(true); };
            return new V2BoardOrderScreen(in, parent);
        });
    }

    QTemporaryDir dir { QDir::tempPath() + QStringLiteral("/st-XXXXXX") };
    QString localPicture;
    FakeUserVisibleErrorEnvironment errors;
    InlineWorkerExecutor decodeAtOnce;
    NoChatPictures noPictures;
    std::unique_ptr<NoticesPageRig> rig;
    std::unique_ptr<Neighbours> n;
};

struct Place {
    const char* name;
    // Shows the markup where the place shows the service's words.
    std::function<void(ServiceTextTest&, const QString&)> show;
    // Drawn by a painter (a list's rows), so no label carries it.
    bool painted = false;
    // The markup is also a tooltip.
    bool tooltip = false;
    // What the place is to show of the markup: itself, unless the place cleans it first.
    std::function<QString(const QString&)> shown = [](const QString& markup) { return markup; };
};

} // namespace

TEST_F(ServiceTextTest, MarkupFromOutsideReadsLiterallyAndLoadsNothing)
{
    const Place places[] = {
        { "plan store card",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    V2BoardPlansScreen::Inputs in;
                    in.embedded = true;
                    in.selfLoad = false;
                    in.plans = QList<Plan> { planNamed(m) };
                    in.plansLoaded = true;
                    return new V2BoardPlansScreen(in, parent);
                });
            },
            false, true },
        { "subscription card",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    SubscriptionPage::Inputs in;
                    in.plans = { planNamed(QStringLiteral("Other")) };
                    in.plansLoaded = true;
                    in.userLoaded = true;
                    in.planName = m;
                    in.planId = 1;
                    in.planActive = true;
                    in.expiryText = QStringLiteral("2027-01-16");
                    in.totalGb = 100;
                    in.usedGb = 10;
                    return new SubscriptionPage(in, parent);
                });
            } },
        { "checkout",
            [](ServiceTextTest& t, const QString& m) {
                t.n->query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array() } });
                t.openCheckout(planNamed(m));
            } },
        { "checkout: the payment method sheet",
            [](ServiceTextTest& t, const QString& m) {
                t.n->query.answers.insert(QStringLiteral("pay.methods"),
                    Json { { "items", Json::array({ Json { { "id", 1 }, { "name", m.toStdString() } } }) } });
                t.n->query.answers.insert(QStringLiteral("plan.order"), Json { { "oid", "O-1" } });
                QWidget* page = t.openCheckout(planNamed(QStringLiteral("Pro")));
                tap(page->findChild<QWidget*>(QStringLiteral("checkout_submit")));
                t.advance(400ms);
                settle();
            } },
        { "checkout: the service's refusal in the status line",
            [](ServiceTextTest& t, const QString& m) {
                t.n->query.answers.insert(
                    QStringLiteral("pay.methods"), Json { { "items", Json::array({ Json { { "id", 1 }, { "name", "Card" } } }) } });
                t.n->query.answers.insert(QStringLiteral("plan.order"), Json { { "oid", "O-1" } });
                t.n->query.failures.insert(QStringLiteral("plan.pay"), std::make_exception_ptr(EncryptedHttpException(m, 4001)));
                QWidget* page = t.openCheckout(planNamed(QStringLiteral("Pro")));
                tap(page->findChild<QWidget*>(QStringLiteral("checkout_submit")));
                t.advance(400ms);
                settle();
                tap(t.rig->root->findChild<QWidget*>(QStringLiteral("checkout_payment_method_1")));
                t.advance(400ms);
                settle();
                EXPECT_EQ(t.n->query.count("plan.pay"), 1);
            } },
        { "order history row",
            [](ServiceTextTest& t, const QString& m) {
                t.n->query.answers.insert(QStringLiteral("order.list"),
                    Json { { "items",
                        Json::array({ Json { { "trade_no", "T1" }, { "status", 3 }, { "period", "month_price" }, { "total_amount", 1500 },
                            { "created_at", 1765929600 }, { "plan", Json { { "id", 7 }, { "name", m.toStdString() } } } } }) } });
                t.show([&t](QWidget* parent) {
                    OrderHistoryPage::Inputs in;
                    in.api = &t.n->api;
                    in.openUrl = [](const QUrl&) { return Future<bool>::ready(true); };
                    return new OrderHistoryPage(in, parent);
                });
            } },
        { "selected node card",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    return new HomeSelectedRouteCard(
                        ssNode(m), [] { return 1.0; }, [] {}, true, parent);
                });
            } },
        { "node list rows",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    NodeListView::Setup setup;
                    setup.latencyFactor = [] { return 1.0; };
                    setup.background = [](const AppColors& c) { return c.surface; };
                    auto* list
                        = new NodeListView({ ssNode(m), ssNode(QStringLiteral("Tokyo"), QStringLiteral("b.example")) }, setup, parent);
                    return list;
                });
            },
            true },
        { "rule set row",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    RuleSubRow::Inputs in;
                    in.subscription.id = QStringLiteral("r1");
                    in.subscription.url = QStringLiteral("https://rules.example/list.yaml");
                    in.subscription.name = m;
                    in.subscription.lastError = m;
                    return new RuleSubRow(in, parent);
                });
            } },
        { "device card, its removal dialog and toast",
            [](ServiceTextTest& t, const QString& m) {
                t.n->deviceQueries.reply(QStringLiteral("device.list"),
                    Json { { "max_devices", 5 },
                        { "devices",
                            Json::array({ Json { { "device_id", "this-pc" }, { "device_name", "This PC" }, { "device_type", "linux" },
                                              { "is_current", true }, { "is_online", true }, { "last_active", 0 } },
                                Json { { "device_id", "other" }, { "device_name", m.toStdString() }, { "device_type", "android" },
                                    { "is_current", false }, { "is_online", false }, { "last_active", 0 } } }) } });
                t.n->deviceQueries.reply(QStringLiteral("device.remove"), Json::object());
                QWidget* page = t.show([&t](QWidget* parent) { return new DeviceManagementPage(true, &t.n->devices, &t.clock(), parent); });
                settle();
                tap(page->findChild<QWidget*>(QStringLiteral("device_card_remove_button")));
                t.advance(400ms);
                settle();
            } },
        { "invite code",
            [](ServiceTextTest& t, const QString& m) {
                auto* rig = new NoticesPageRig(t.clock()); // the page's query lives as long as the shown rig
                rig->query.reply(QStringLiteral("invite.info"), Json { { "codes", Json::array({ m.toStdString() }) }, { "count", 3 } });
                InvitePageModel::Dependencies deps;
                deps.query = rig->query.function();
                deps.cache = rig->cache.get();
                deps.inviteBaseUrl = [] { return std::optional<QString>(); };
                deps.panelType = [] { return PanelType::ssPanelMetron; };
                t.rig.reset(rig);
                rig->show<QWidget>([deps](QWidget* parent) { return new InvitePageNew(deps, parent); }, QSize(1200, 800));
                t.advance(400ms);
                settle();
            } },
        { "notice title",
            [](ServiceTextTest& t, const QString& m) {
                auto* rig = new NoticesPageRig(t.clock());
                rig->query.reply(QStringLiteral("notice.list"),
                    Json { { "items",
                        Json::array({ Json { { "id", 1 }, { "title", m.toStdString() }, { "content", "Plain words." },
                            { "created_at", 1765929600 } } }) } });
                t.rig.reset(rig);
                rig->show<QWidget>(
                    [rig](QWidget* parent) {
                        return new AnnouncementPage({ rig->store.get(), rig->cache.get() }, parent);
                    },
                    QSize(1200, 800));
                t.advance(400ms);
                settle();
            },
            true, false, [](const QString& markup) { return NoticeSanitizer::sanitizeNoticeText(markup); } },
        { "update dialog",
            [](ServiceTextTest& t, const QString& m) {
                t.show([m](QWidget* parent) {
                    UpdateInfo info;
                    info.hasUpdate = true;
                    info.latestVersion = m;
                    info.releaseNotes = m;
                    return new UpdateDialog(
                        info, [] {}, parent);
                });
            } },
        { "error panel and error toast",
            [](ServiceTextTest& t, const QString& m) {
                QWidget* page = t.show([m](QWidget* parent) {
                    StatePanel::Setup setup;
                    setup.icon = AppIcon::warning;
                    setup.iconColor = role::of(&AppColors::danger);
                    setup.title = m;
                    return new StatePanel(setup, parent);
                });
                showErrorToast(page, m);
                t.advance(400ms);
                settle();
            } },
        { "chat messages",
            [](ServiceTextTest& t, const QString& m) {
                t.n->chatDir = std::make_unique<QTemporaryDir>();
                t.n->chat = std::make_unique<ChatCacheRig>(t.n->chatDir->path());
                t.n->chatCache = t.n->chat->make();
                t.n->chat->query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
                t.n->chat->query.reply(QStringLiteral("cs.history"),
                    Json { { "status", "agent" }, { "messages", Json::array({ serviceMessage(1, "agent", m) }) } });
                t.show([&t, m](QWidget* parent) {
                    CsChatSession::Services s;
                    s.chat = t.n->chatCache.get();
                    s.sessionGeneration = [] { return qint64(1); };
                    s.openFacts = [](std::optional<QString>) -> QCoro::Task<CsChatOpenFacts> { co_return CsChatOpenFacts {}; };
                    s.platform = QStringLiteral("linux");
                    s.downscale = [](QByteArray b) { return Future<QByteArray>::ready(b); };
                    s.stripMetadata = [](QByteArray b) { return Future<QByteArray>::ready(b); };
                    s.console = [](const QString&) {};
                    s.log = [](const QString&) {};
                    return new CsChatPage({ m, true }, { s, &t.noPictures, &t.decodeAtOnce }, parent);
                });
            },
            true },
    };
    const QStringList markups { QStringLiteral("<b>Bold</b>"), QStringLiteral("<img src=\"%1\">").arg(localPicture),
        QStringLiteral("<a href=\"https://example.invalid/\">Link</a>") };
    for (const Place& place : places) {
        for (const QString& markup : markups) {
            SCOPED_TRACE(std::string(place.name) + " with " + markup.toStdString());
            n = std::make_unique<Neighbours>(clock());
            place.show(*this, markup);
            ASSERT_TRUE(rig && rig->root);
            QWidget* window = rig->root.get();

            const QString literal = place.shown(markup);
            ASSERT_FALSE(literal.trimmed().isEmpty());
            bool readsLiterally = false;
            for (const QLabel* label : window->findChildren<QLabel*>()) {
                EXPECT_FALSE(rendersRich(label)) << label->objectName().toStdString() << ": " << label->text().toStdString();
                readsLiterally = readsLiterally || (label->isVisibleTo(window) && shownText(label).contains(literal));
            }
            for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
                readsLiterally = readsLiterally || (button->isVisibleTo(window) && button->text().contains(literal));
            if (!place.painted)
                EXPECT_TRUE(readsLiterally) << "no label or button shows the markup as written";

            int tips = 0;
            for (QWidget* w : window->findChildren<QWidget*>()) {
                if (!w->toolTip().contains(markup) || !w->isVisibleTo(window))
                    continue;
                ++tips;
                EXPECT_TRUE(shownToolTip(w).contains(markup)) << "the tooltip of " << w->objectName().toStdString();
            }
            if (place.tooltip)
                EXPECT_GT(tips, 0);

            EXPECT_FALSE(paintsLocalFile(window->grab().toImage().convertToFormat(QImage::Format_RGB32))) << "the local picture was drawn";
            // A sheet or dialog the place left open is dismissed while its window exists.
            if (auto* navigator = window->findChild<Navigator*>()) {
                for (ModalRoute* route : navigator->modalRoutes())
                    route->close();
                advance(400ms);
                settle();
            }
            rig.reset();
            settle();
            n.reset();
        }
    }
}
