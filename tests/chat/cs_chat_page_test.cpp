// The support chat page on the offscreen platform in virtual time: which state it shows for
// the session's state, the status as banners (embedded) or under the title (pushed), the send
// button's rules, the pasted picture waiting in the composer, the retry button of a failed
// bubble, the bubbles' width limit, and the pictures decoded on a worker.

#include "app/runtime/worker_executor.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/screens/chat_picture_source.h"
#include "app/support/screens/cs_chat_bubble_delegate.h"
#include "app/support/screens/cs_chat_composer.h"
#include "app/support/screens/cs_chat_page.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

class FakePictures final : public ChatPictureSource {
public:
    Future<std::optional<QByteArray>> pickImage(QWidget*) override { return Future<std::optional<QByteArray>>::ready(picked); }
    std::optional<QByteArray> readClipboardImage() override { return clipboardImage; }
    QString readClipboardText() override { return clipboardText; }

    std::optional<QByteArray> picked;
    std::optional<QByteArray> clipboardImage;
    QString clipboardText;
};

// Holds every call until the test lets them run, as a busy worker would.
class HeldWorkerExecutor final : public WorkerExecutor {
public:
    Future<void> run(std::function<void()> call) override
    {
        held.push_back({ std::move(call), Completer<void>() });
        return held.back().done.future();
    }
    void release()
    {
        std::vector<Held> calls = std::move(held);
        held.clear();
        for (Held& c : calls) {
            c.call();
            c.done.complete();
        }
    }
    struct Held {
        std::function<void()> call;
        Completer<void> done;
    };
    std::vector<Held> held;
};

QByteArray pngOf(int w, int h, Qt::GlobalColor colour)
{
    QImage picture(w, h, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

bool paintsColour(const QImage& image, QColor colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

class CsChatPageTest : public VirtualTimeTest {
protected:
    void SetUp() override
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        fresh();
    }
    // A new cache in a new directory, answering an empty conversation.
    void fresh()
    {
        dirHolder = std::make_unique<QTemporaryDir>();
        rigHolder = std::make_unique<ChatCacheRig>(dirHolder->path());
        cache = rig().make();
        rig().query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
        rig().query.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array() } });
    }
    ChatCacheRig& rig() { return *rigHolder; }

    std::unique_ptr<CsChatPage> page(bool embedded)
    {
        CsChatSession::Services s;
        s.chat = cache.get();
        s.sessionGeneration = [this] { return rig().generation; };
        s.openFacts = [](std::optional<QString>) -> QCoro::Task<CsChatOpenFacts> { co_return CsChatOpenFacts {}; };
        s.platform = QStringLiteral("linux");
        s.downscale = [](QByteArray b) { return Future<QByteArray>::ready(b); };
        s.stripMetadata = [](QByteArray b) { return Future<QByteArray>::ready(b); };
        s.console = [](const QString&) {};
        s.log = [](const QString&) {};
        auto p = std::make_unique<CsChatPage>(
            CsChatPage::Options { QStringLiteral("Tokyo 01"), embedded }, CsChatPage::Neighbours { s, &pictures, pictureWorker });
        p->resize(400, 640);
        p->show();
        return p;
    }
    void settle() { advance(50ms); }
    template <typename T> T* find(QWidget& w, const char* key) { return w.findChild<T*>(QLatin1String(key)); }
    bool shown(QWidget& w, const char* key)
    {
        QWidget* child = find<QWidget>(w, key);
        return child && child->isVisibleTo(&w);
    }
    QString labelText(QWidget& w, const char* key)
    {
        auto* label = find<QLabel>(w, key);
        return label ? label->text() : QString();
    }

    std::unique_ptr<QTemporaryDir> dirHolder;
    std::unique_ptr<ChatCacheRig> rigHolder;
    std::unique_ptr<CsChatCache> cache;
    FakePictures pictures;
    // Pictures decode at once unless a test holds them: a decode still running on the pool
    // when the test's process exits would meet Qt's statics being torn down.
    InlineWorkerExecutor decodeAtOnce;
    WorkerExecutor* pictureWorker = &decodeAtOnce;
    // A "cs.open" held unanswered; released before the cache goes, so no flow waits past it.
    Completer<Json> heldOpen;
    void releaseHeldOpen()
    {
        heldOpen.fail(std::make_exception_ptr(std::runtime_error("released")));
        heldOpen = Completer<Json>();
        settle();
    }
};

} // namespace

TEST_F(CsChatPageTest, TheStateTableDecidesWhatTheBodyShows)
{
    struct Case {
        const char* name;
        std::function<void(ChatCacheRig&)> arrange;
        const char* state;
        bool composer;
    };
    const Case cases[] = {
        { "starting",
            [this](ChatCacheRig& r) {
                ScriptedChatQuery q;
                q.on(QStringLiteral("cs.open"), [this](const Json&) { return heldOpen.future(); });
                r.query = q;
            },
            "starting", true },
        { "empty", [](ChatCacheRig&) {}, "empty", true },
        { "conversation",
            [](ChatCacheRig& r) {
                ScriptedChatQuery q;
                q.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
                q.reply(QStringLiteral("cs.history"),
                    Json { { "messages", Json::array({ serviceMessage(1, "agent", QStringLiteral("hi")) }) } });
                r.query = q;
            },
            "conversation", true },
        { "unavailable",
            [](ChatCacheRig& r) {
                ScriptedChatQuery q;
                q.fail(QStringLiteral("cs.open"), std::runtime_error("down"));
                r.query = q;
            },
            "unavailable", false },
    };
    for (const Case& c : cases) {
        fresh();
        c.arrange(rig());
        auto p = page(true);
        settle();
        EXPECT_EQ(p->shownState(), QLatin1String(c.state)) << c.name;
        EXPECT_EQ(shown(*p, "cs_chat_composer_bar"), c.composer) << c.name;
        EXPECT_EQ(shown(*p, "cs_chat_open_error"), !c.composer) << c.name;
        if (std::string(c.name) == "unavailable") {
            EXPECT_TRUE(
                labelText(*p, "cs_chat_open_error").startsWith(QLatin1String("Support is temporarily unavailable. Please retry later.")));
            EXPECT_TRUE(labelText(*p, "cs_chat_open_error").contains(QLatin1String("\nTrace ID: ")));
        }
        if (std::string(c.name) == "starting") {
            EXPECT_TRUE(shown(*p, "cs_chat_loading"));
        }
        if (std::string(c.name) == "empty") {
            EXPECT_TRUE(shown(*p, "cs_chat_greeting"));
        }
        releaseHeldOpen();
    }
}

TEST_F(CsChatPageTest, StatusIsABannerEmbeddedAndASubtitlePushed)
{
    ScriptedChatQuery agent;
    agent.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
    agent.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array() }, { "status", "agent" } });
    rig().query = agent;
    auto embedded = page(true);
    settle();
    EXPECT_FALSE(find<QWidget>(*embedded, "cs_chat_header"));
    EXPECT_TRUE(shown(*embedded, "cs_chat_status_banner"));
    EXPECT_EQ(labelText(*embedded, "cs_chat_status_banner"), QStringLiteral("An agent is helping you"));

    auto pushed = page(false);
    settle();
    EXPECT_TRUE(shown(*pushed, "cs_chat_header"));
    EXPECT_FALSE(shown(*pushed, "cs_chat_status_banner"));
    EXPECT_EQ(labelText(*pushed, "cs_chat_subtitle"), QStringLiteral("An agent is helping you"));

    // An unknown status shows no line; an ended one shows the ended text.
    ScriptedChatQuery q;
    q.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array() }, { "status", "queued" } });
    rig().query = q;
    const Future<void> polled = toFuture(embedded->poll());
    settle();
    EXPECT_FALSE(shown(*embedded, "cs_chat_status_banner"));
    ScriptedChatQuery ended;
    ended.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array() }, { "status", "closed" } });
    rig().query = ended;
    const Future<void> polledAgain = toFuture(embedded->poll());
    settle();
    EXPECT_TRUE(shown(*embedded, "cs_chat_status_banner"));
    EXPECT_TRUE(embedded->isEnded());
    EXPECT_EQ(labelText(*embedded, "cs_chat_status_banner"), AppLocalizations::of(embedded.get()).csChatEnded());
    EXPECT_FALSE(embedded->canSend());
    EXPECT_FALSE(find<ChatComposerField>(*embedded, "cs_chat_composer")->isEnabled());
    EXPECT_FALSE(find<TapSurface>(*embedded, "cs_chat_image_button")->isActive());
}

TEST_F(CsChatPageTest, TheSendButtonFollowsTheComposer)
{
    auto p = page(true);
    settle();
    auto* field = find<ChatComposerField>(*p, "cs_chat_composer");
    auto* send = find<TapSurface>(*p, "cs_chat_send_button");
    ASSERT_TRUE(field && send);
    QTest::keyClicks(field, QStringLiteral("   "));
    EXPECT_FALSE(send->isActive());
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_TRUE(rig().query.paramsOf(QStringLiteral("cs.send")).isEmpty());
    QTest::keyClicks(field, QStringLiteral("x"));
    EXPECT_TRUE(send->isActive());
    EXPECT_EQ(send->toolTip(), QStringLiteral("Send message"));
    Completer<Json> held;
    rig().query.on(QStringLiteral("cs.send"), [held](const Json&) { return held.future(); });
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(send->toolTip(), QStringLiteral("Sending"));
    EXPECT_FALSE(send->isActive());
    held.complete(Json { { "seq", 1 } });
    settle();
    EXPECT_EQ(rig().query.paramsOf(QStringLiteral("cs.send")).size(), 1);
    EXPECT_TRUE(field->toPlainText().isEmpty());
}

// Opening the chat must not make every other page of the client colour itself again.
TEST(ChatComposerColours, TheFieldColoursItselfWithoutTellingTheApplication)
{
    QSignalSpy changed(&ThemeScope::instance(), &ThemeScope::colorsChanged);
    ChatComposerField field;
    EXPECT_EQ(changed.count(), 0);
    const AppColors colors = AppColors::of(&field);
    EXPECT_EQ(field.palette().color(QPalette::Text).rgba(), colors.textPrimary);
    EXPECT_EQ(field.palette().color(QPalette::PlaceholderText).rgba(), colors.textSecondary);
}

TEST_F(CsChatPageTest, APastedPictureWaitsInTheComposerAndTextIsInserted)
{
    auto p = page(true);
    settle();
    auto* field = find<ChatComposerField>(*p, "cs_chat_composer");
    pictures.clipboardImage = QByteArray("png-bytes");
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(shown(*p, "cs_chat_pending_picture"));
    EXPECT_TRUE(rig().query.paramsOf(QStringLiteral("cs.send_image")).isEmpty());
    EXPECT_TRUE(p->canSend());
    QTest::mouseClick(find<TapSurface>(*p, "cs_chat_pending_picture_remove"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(shown(*p, "cs_chat_pending_picture"));

    pictures.clipboardImage.reset();
    pictures.clipboardText = QStringLiteral("pasted words");
    QTest::keyClicks(field, QStringLiteral("ab"));
    QTest::keyClick(field, Qt::Key_Left);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("apasted wordsb"));
}

TEST_F(CsChatPageTest, TheRetryButtonResendsAFailedBubble)
{
    auto p = page(true);
    settle();
    rig().query.fail(QStringLiteral("cs.send"), std::runtime_error("down"));
    auto* field = find<ChatComposerField>(*p, "cs_chat_composer");
    QTest::keyClicks(field, QStringLiteral("please help"));
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    ASSERT_EQ(p->shownState(), QStringLiteral("conversation"));
    auto* list = find<QListView>(*p, "cs_chat_messages");
    auto* delegate = qobject_cast<CsChatBubbleDelegate*>(list->itemDelegate());
    ASSERT_TRUE(list && delegate);
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.rect = list->visualRect(list->model()->index(0, 0));
    const CsChatBubbleDelegate::Geometry g = delegate->geometry(option, list->model()->index(0, 0));
    ASSERT_FALSE(g.retry.isEmpty());
    EXPECT_LE(g.bubble.width(), 300) << "a bubble on a 400 wide window is at most 300 wide";
    EXPECT_LT(g.retry.right(), g.bubble.left());
    ScriptedChatQuery ok;
    ok.reply(QStringLiteral("cs.send"), Json { { "seq", 3 } });
    ok.reply(
        QStringLiteral("cs.history"), Json { { "messages", Json::array({ serviceMessage(3, "user", QStringLiteral("please help")) }) } });
    rig().query = ok;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, g.retry.center());
    settle();
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_FALSE(p->session().messages().at(0).failed);
    EXPECT_EQ(rig().query.paramsOf(QStringLiteral("cs.send")).size(), 1);
}

TEST_F(CsChatPageTest, BubblesAreAtMost520Wide)
{
    auto p = page(true);
    p->resize(1000, 640);
    settle();
    auto* delegate = qobject_cast<CsChatBubbleDelegate*>(find<QListView>(*p, "cs_chat_messages")->itemDelegate());
    EXPECT_EQ(delegate->maxBubbleWidth(), 520);
    p->resize(400, 640);
    EXPECT_EQ(delegate->maxBubbleWidth(), 300);
}

TEST_F(CsChatPageTest, APictureAlreadyOnDiskShowsWithoutTheService)
{
    // What a restart finds: the conversation and its picture in the cache.
    awaitFuture(cache->rememberSession(QStringLiteral("sess-1")));
    awaitFuture(cache->saveMessages(QStringLiteral("sess-1"),
        { CsChatMessage::fromJson(serviceMessage(1, "user", QString(), "image")),
            CsChatMessage::fromJson(serviceMessage(2, "agent", QStringLiteral("got it"))) }));
    QImage picture(60, 40, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    rig().query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", png.toBase64().toStdString() } });
    {
        auto first = page(true);
        settle();
        first->grab();
        settle();
    }
    ASSERT_EQ(rig().query.paramsOf(QStringLiteral("cs.get_image")).size(), 1);

    ScriptedChatQuery held;
    held.on(QStringLiteral("cs.open"), [this](const Json&) { return heldOpen.future(); });
    rig().query = held;
    auto p = page(true);
    settle();
    p->grab(); // draws the bubbles, which ask for the picture
    settle();
    p->grab();
    EXPECT_EQ(p->session().imageBytes(1), png);
    EXPECT_TRUE(rig().query.paramsOf(QStringLiteral("cs.get_image")).isEmpty());
    releaseHeldOpen();
}

TEST_F(CsChatPageTest, PicturesAreDecodedOnAWorkerWhileTheirPlaceHolderShows)
{
    HeldWorkerExecutor worker;
    pictureWorker = &worker;
    ScriptedChatQuery q;
    q.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
    q.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array({ serviceMessage(1, "agent", QString(), "image") }) } });
    q.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", pngOf(60, 40, Qt::darkCyan).toBase64().toStdString() } });
    rig().query = q;
    auto p = page(true);
    settle();
    auto* list = find<QListView>(*p, "cs_chat_messages");
    list->grab(); // the bubble asks for the picture
    advance(400ms); // and has entered
    QCoreApplication::processEvents();
    ASSERT_TRUE(p->session().imageBytes(1));
    const QImage waiting = list->grab().toImage();
    ASSERT_EQ(worker.held.size(), 1u) << "the thumbnail is decoded on the worker";
    EXPECT_FALSE(paintsColour(waiting, Qt::darkCyan));
    list->grab();
    EXPECT_EQ(worker.held.size(), 1u) << "and only once";
    worker.release();
    settle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(paintsColour(list->grab().toImage(), Qt::darkCyan));

    // The picture waiting in the composer too.
    pictures.clipboardImage = pngOf(30, 30, Qt::darkMagenta);
    QTest::keyClick(find<ChatComposerField>(*p, "cs_chat_composer"), Qt::Key_V, Qt::ControlModifier);
    settle();
    auto* pending = find<QWidget>(*p, "cs_chat_pending_picture");
    ASSERT_TRUE(pending && pending->isVisibleTo(p.get()));
    ASSERT_EQ(worker.held.size(), 1u);
    EXPECT_FALSE(paintsColour(pending->grab().toImage(), Qt::darkMagenta));
    worker.release();
    settle();
    EXPECT_TRUE(paintsColour(pending->grab().toImage(), Qt::darkMagenta));
}
