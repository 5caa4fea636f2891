// Guards the look of the support chat page embedded in the shell: a conversation with the
// status banner, both speakers, a failed message with its retry button and a picture, in both
// themes, in a left-to-right and a right-to-left language. The reference images were checked
// by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/support/screens/chat_picture_source.h"
#include "app/support/screens/cs_chat_page.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"
#include "tests/support/screenshot_compare.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class NoPictures final : public ChatPictureSource {
public:
    Future<std::optional<QByteArray>> pickImage(QWidget*) override { return Future<std::optional<QByteArray>>::ready(std::nullopt); }
    std::optional<QByteArray> readClipboardImage() override { return std::nullopt; }
    QString readClipboardText() override { return {}; }
};

QByteArray samplePicture()
{
    QImage image(320, 200, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0x2E, 0x7D, 0x9A));
    p.fillRect(QRect(40, 40, 120, 80), QColor(0xF2, 0xC1, 0x4E));
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

class CsChatScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> { };

} // namespace

TEST_P(CsChatScreenshotTest, ConversationMatchesItsReference)
{
    const Shot shot = GetParam();
    QTemporaryDir dir;
    ChatCacheRig rig(dir.path());
    auto cache = rig.make();
    const bool arabic = QLatin1String(shot.language) == QLatin1String("ar");
    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
    rig.query.reply(QStringLiteral("cs.history"),
        Json { { "status", "agent" },
            { "messages",
                Json::array({ serviceMessage(1, "user",
                                  arabic ? QStringLiteral("لا يتصل الخادم منذ الصباح")
                                         : QStringLiteral("My node has not connected since this morning.")),
                    serviceMessage(2, "agent",
                        arabic ? QStringLiteral("سنتحقق من ذلك. هل يمكنك إرسال لقطة شاشة؟")
                               : QStringLiteral("Sorry about that. Could you send a screenshot of the error?")),
                    serviceMessage(3, "user", QString(), "image") }) } });
    rig.query.reply(QStringLiteral("cs.history"), Json { { "status", "agent" }, { "messages", Json::array() } });
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", samplePicture().toBase64().toStdString() } });
    rig.query.fail(QStringLiteral("cs.send"), std::runtime_error("offline"));

    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    settings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(shot.language));
    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    NoPictures pictures;
    InlineWorkerExecutor decodeAtOnce; // the thumbnail is drawn in the same frame as the bubble
    CsChatPage* page = nullptr;
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) {
            CsChatSession::Services s;
            s.chat = cache.get();
            s.sessionGeneration = [] { return qint64(1); };
            s.openFacts = [](std::optional<QString>) -> QCoro::Task<CsChatOpenFacts> { co_return CsChatOpenFacts {}; };
            s.platform = QStringLiteral("linux");
            s.downscale = [](QByteArray b) { return Future<QByteArray>::ready(b); };
            s.stripMetadata = [](QByteArray b) { return Future<QByteArray>::ready(b); };
            s.console = [](const QString&) {};
            s.log = [](const QString&) {};
            page = new CsChatPage({ QStringLiteral("Tokyo 01"), true }, { s, &pictures, &decodeAtOnce }, parent);
            return page;
        },
        n);
    root.resize(800, 640);
    root.show();
    advance(400ms);
    ASSERT_NE(page, nullptr);
    const Future<void> failed = toFuture(page->session().sendText(arabic ? QStringLiteral("هل من جديد؟") : QStringLiteral("Any news?")));
    advance(1s); // the pictures arrive, the bubbles have entered, the toast has gone
    advance(7s);
    const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);

    const QString name = QStringLiteral("chat_conversation_%1_%2.png").arg(QLatin1String(shot.mode), QLatin1String(shot.language));
    const QString reference = QDir(QStringLiteral(VELMORA_SCREENSHOT_DIR)).filePath(name);
    if (qEnvironmentVariableIntValue("VELMORA_UPDATE_SCREENSHOTS") == 1) {
        QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOT_DIR));
        ASSERT_TRUE(image.save(reference));
        GTEST_SKIP() << "wrote " << reference.toStdString();
    }
    const QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "missing reference " << reference.toStdString();
    const double share = differingShare(image, expected.convertToFormat(QImage::Format_RGB32));
    if (share > 0.02)
        image.save(QDir::temp().filePath(QStringLiteral("actual_") + name));
    EXPECT_LE(share, 0.02) << name.toStdString() << " differs; the actual image is in the temp directory";
}

INSTANTIATE_TEST_SUITE_P(ThemesLanguages, CsChatScreenshotTest, themesAndLanguages(), shotName);
