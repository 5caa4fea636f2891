// The operator's logo on the boot splash and in the home headers, fetched from a loopback
// server through the transport's front door: its size cap, its time limit on virtual time,
// the application's User-Agent, and no thread of its own per picture.

#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/shell/home/brand_mark.h"
#include "app/shell/kit/brand_logo.h"
#include "app/shell/kit/brand_logo_download.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPointer>

#include <memory>

using namespace std::chrono_literals;

namespace {

QByteArray pngOf(int edge)
{
    QImage image(edge, edge, QImage::Format_ARGB32);
    image.fill(QColor(0x20, 0x80, 0xE0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

class BrandLogoDownloadTest : public VirtualTimeTest {
protected:
    BrandLogoDownloadTest()
    {
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest&) {
            served << socket;
            if (holdAnswers)
                held << socket;
            else
                socket->write(ScriptedHttpServer::reply(200, logo));
        });
    }
    QString logoUrl() const { return server.url(QStringLiteral("/logo.png")); }

    ScriptedHttpServer server;
    QByteArray logo = pngOf(96);
    bool holdAnswers = false;
    QList<QPointer<QTcpSocket>> held;
    QList<QPointer<QTcpSocket>> served;
};

TEST_F(BrandLogoDownloadTest, ALogoWithinItsCapIsShownAndAskedForWithTheApplicationsUserAgent)
{
    BrandLogo splashLogo(logoUrl(), QStringLiteral("velmora"));
    BrandMark homeMark(40, 12, 20, logoUrl(), QStringLiteral("velmora"));
    splashLogo.show();
    homeMark.show();
    ASSERT_TRUE(waitUntilTrue([&] { return splashLogo.showsImage() && homeMark.showsImage(); }));
    ASSERT_EQ(server.requests().size(), 2);
    for (const ReceivedRequest& request : server.requests())
        EXPECT_EQ(request.header("User-Agent"), "velmora/1.2.40 (linux)");
}

TEST_F(BrandLogoDownloadTest, TheRequestNamesItsBounds)
{
    const DownloadRequest request = BrandLogoDownload::request(QUrl(QStringLiteral("https://cdn.example/logo.png")));
    EXPECT_EQ(request.sizeCap, 2097152);
    EXPECT_EQ(request.timeout, 15s);
    EXPECT_EQ(request.redirects, DownloadRedirects::noDowngrade);
    EXPECT_EQ(request.maxRedirects, 5);
    EXPECT_FALSE(request.tls.has_value()) << "the application's TLS context";
    EXPECT_FALSE(request.httpProxyPort.has_value());
}

TEST_F(BrandLogoDownloadTest, ALogoPastItsCapLeavesTheFallback)
{
    // A valid picture followed by junk: readers stop at its end, so only the cap refuses it.
    logo = pngOf(96) + QByteArray(2097152, '\0');
    BrandLogo splashLogo(logoUrl(), QStringLiteral("velmora"));
    BrandMark homeMark(40, 12, 20, logoUrl(), QStringLiteral("velmora"));
    splashLogo.show();
    homeMark.show();
    const auto tried = [&] {
        const Future<std::optional<QByteArray>> f = toFuture(BrandLogoDownload::fetch(BrandLogoDownload::request(QUrl(logoUrl()))));
        EXPECT_TRUE(waitUntilReady(f));
        return f.result();
    };
    EXPECT_FALSE(tried().has_value());
    // Each download is cut off at its cap, which drops its connection.
    ASSERT_TRUE(waitUntilTrue([&] {
        return served.size() == 3 && std::all_of(served.begin(), served.end(), [](const QPointer<QTcpSocket>& s) {
            return !s || s->state() == QAbstractSocket::UnconnectedState;
        });
    }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(splashLogo.showsImage());
    EXPECT_FALSE(homeMark.showsImage());
    logo = pngOf(96);
    EXPECT_TRUE(tried().has_value());
}

TEST_F(BrandLogoDownloadTest, ALogoThatTakesLongerThanFifteenSecondsIsNeverShown)
{
    holdAnswers = true;
    BrandLogo splashLogo(logoUrl(), QStringLiteral("velmora"));
    splashLogo.show();
    ASSERT_TRUE(waitUntilTrue([&] { return held.size() == 1; }));
    QCoreApplication::processEvents();
    advance(14999ms);
    QCoreApplication::processEvents();
    advance(1ms);
    QCoreApplication::processEvents();
    // The answer now comes, too late.
    if (held[0])
        held[0]->write(ScriptedHttpServer::reply(200, logo));
    waitUntilTrue([&] { return splashLogo.showsImage(); }, 500);
    EXPECT_FALSE(splashLogo.showsImage());
}

TEST_F(BrandLogoDownloadTest, ManyLogosStartNoThreadOfTheirOwn)
{
    {
        BrandLogo first(logoUrl(), QStringLiteral("velmora"));
        first.show();
        ASSERT_TRUE(waitUntilTrue([&] { return first.showsImage(); }));
    }
    const int threads = threadsOfThisProcess();
    std::vector<std::unique_ptr<QWidget>> logos;
    for (int i = 0; i < 20; ++i) {
        logos.push_back(std::make_unique<BrandLogo>(logoUrl(), QStringLiteral("velmora")));
        logos.push_back(std::make_unique<BrandMark>(40, 12, 20, logoUrl(), QStringLiteral("velmora")));
    }
    for (const std::unique_ptr<QWidget>& logo : logos)
        logo->show();
    ASSERT_TRUE(waitUntilTrue([&] { return server.requests().size() == 41; }));
    ASSERT_TRUE(waitUntilTrue([&] {
        return std::all_of(logos.begin(), logos.end(), [](const std::unique_ptr<QWidget>& w) {
            auto* logo = qobject_cast<BrandLogo*>(w.get());
            return logo ? logo->showsImage() : static_cast<BrandMark*>(w.get())->showsImage();
        });
    }));
    // The pictures are decoded on the worker pool, whose threads are bounded; the downloads
    // themselves add none (one thread per download gave 41 more).
    EXPECT_LE(threadsOfThisProcess(), threads + workerPool().maxThreadCount());
}

} // namespace
