// The rendered notice document: what survives parsing, which resources it asks for, its
// styles, and the link opener.

#include "app/runtime/spawn.h"
#include "app/support/screens/content_link.h"
#include "app/support/screens/notice_image_loader.h"
#include "app/support/screens/rich_content_view.h"
#include "app/transport/http_downloads.h"
#include "tests/notices/notices_page_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include <QCoreApplication>
#include <QTextBlock>
#include <QTextFragment>

namespace {

NoticeDocument::Colors colors()
{
    return NoticeDocument::Colors { 0xFF333333, 0xFF5B59C9, 0x10000000, 0x20000000 };
}

QStringList anchorsOf(const QTextDocument& doc)
{
    QStringList hrefs;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isAnchor() || !f.anchorHref().isEmpty())
                hrefs << f.anchorHref();
        }
    }
    return hrefs;
}

QStringList imagesOf(const QTextDocument& doc)
{
    QStringList names;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                names << it.fragment().charFormat().toImageFormat().name();
        }
    }
    return names;
}

TEST(NoticeDocumentTest, KeepsOnlySafeLinksAfterParsing)
{
    // The angle-bracket destination gets past the text filters; the parsed document is checked again.
    const NoticeDocument doc(QStringLiteral("**Links**: [ok](https://www.velmora.app/a) [mail](mailto:help@velmora.app) [rel](/plans) "
                                            "[bad](<javascript:alert(1)>)"),
        RichContentType::markdown, 16, 1.6, colors());
    EXPECT_EQ(anchorsOf(doc),
        (QStringList { QStringLiteral("https://www.velmora.app/a"), QStringLiteral("mailto:help@velmora.app"), QStringLiteral("/plans") }));
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("bad")));
}

TEST(NoticeDocumentTest, ReplacesImagesOffTheAllowedHostsEvenByReference)
{
    const NoticeDocument doc(
        QStringLiteral("**Pictures** ![a][r] ![b](https://cdn.velmora.app/b.png)\n\n[r]: https://images.example.org/a.png\n"),
        RichContentType::markdown, 16, 1.6, colors());
    EXPECT_EQ(imagesOf(doc), QStringList { QStringLiteral("https://cdn.velmora.app/b.png") });
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("[image: host-not-allowed]")));
}

TEST(NoticeDocumentTest, AsksOnlyForAllowedImages)
{
    QStringList asked;
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    NoticeDocument doc(QStringLiteral("<p>x</p>"), RichContentType::html, 16, 1.6, colors(), [&](const QUrl& url) -> std::optional<QImage> {
        asked << url.toString();
        return red;
    });
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://evil.example/t.png"))).isValid());
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://cdn.velmora.app/t.png"))).isValid());
    EXPECT_FALSE(doc.resource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("https://cdn.velmora.app/s.css"))).isValid());
    EXPECT_EQ(doc.requestedResources().size(), 3);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_TRUE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://cdn.velmora.app/t.png"))).isValid());
    EXPECT_EQ(asked, QStringList { QStringLiteral("https://cdn.velmora.app/t.png") });
}

// "[text][name]" with its definition is a link, not brackets around words.
TEST(NoticeDocumentTest, ReferenceStyleLinksBecomeLinks)
{
    const QString body = QStringLiteral("See [the status page][status] or ask [support].\n\n[status]: https://status.velmora.app\n"
                                        "[support]: mailto:support@velmora.app\n");
    const NoticeDocument doc(body, detectRichContentType(body), 16, 1.6, colors());
    EXPECT_EQ(anchorsOf(doc), (QStringList { QStringLiteral("https://status.velmora.app"), QStringLiteral("mailto:support@velmora.app") }));
    EXPECT_EQ(doc.toPlainText().trimmed(), QStringLiteral("See the status page or ask support."));
}

// One loader for every notice: a picture is downloaded once however many documents show it,
// a failed one is not asked for again, and what arrives is announced.
TEST(NoticeImageLoaderTest, DownloadsEachPictureOnceAndKeepsFailuresOut)
{
    QStringList fetched;
    QList<Completer<DownloadReply>> replies;
    InlineWorkerExecutor decoder;
    NoticeImageLoader loader(
        [&](DownloadRequest r) -> QCoro::Task<DownloadReply> {
            fetched << r.url.toString();
            replies.append(Completer<DownloadReply>());
            const Future<DownloadReply> answer = replies.last().future();
            co_return co_await answer;
        },
        &decoder);
    QList<QUrl> ready;
    QObject::connect(&loader, &NoticeImageLoader::imageReady, &loader, [&ready](const QUrl& url) { ready << url; });
    const QUrl good(QStringLiteral("https://cdn.velmora.app/a.png"));
    const QUrl bad(QStringLiteral("https://cdn.velmora.app/b.png"));
    EXPECT_FALSE(loader.image(good));
    EXPECT_FALSE(loader.image(good));
    EXPECT_FALSE(loader.image(bad));
    ASSERT_EQ(fetched, (QStringList { good.toString(), bad.toString() }));

    replies[0].complete(DownloadReply { 200, {}, good, noticePicturePng(QSize(30, 10), Qt::blue) });
    replies[1].complete(DownloadReply { 404, {}, bad, QByteArray("missing") });
    QCoreApplication::processEvents();
    EXPECT_EQ(ready, QList<QUrl> { good });
    ASSERT_TRUE(loader.image(good));
    EXPECT_EQ(loader.image(good)->size(), QSize(30, 10));
    EXPECT_FALSE(loader.image(bad));
    EXPECT_EQ(fetched.size(), 2) << "neither is downloaded again";
    EXPECT_EQ(loader.downloadsStarted(), 2);
}

// An allowed picture is still the operator's page's bytes: 5 MiB and 20 s at most, through
// the transport's front door, and never redirected off the allowed host.
TEST(NoticeDocumentTest, AnAllowedPictureIsFetchedWithinItsBounds)
{
    const DownloadRequest request = NoticeImageLoader::request(QUrl(QStringLiteral("https://cdn.velmora.app/b.png")));
    EXPECT_EQ(request.url, QUrl(QStringLiteral("https://cdn.velmora.app/b.png")));
    EXPECT_EQ(request.sizeCap, 5242880);
    EXPECT_EQ(request.timeout, std::chrono::seconds(20));
    EXPECT_EQ(request.redirects, DownloadRedirects::refuse);
    EXPECT_FALSE(request.tls.has_value()) << "the application's TLS context";
    EXPECT_FALSE(request.httpProxyPort.has_value());

    ScriptedHttpServer server;
    QByteArray picture(5242881, 'p');
    server.setHandler([&picture, &server](QTcpSocket* socket, const ReceivedRequest& r) {
        if (r.target == "/moved")
            socket->write(ScriptedHttpServer::reply(302, "", { "Location: " + server.url(QStringLiteral("/b.png")).toLatin1() }));
        else
            socket->write(ScriptedHttpServer::reply(200, picture));
    });
    const auto fetched = [&server](const char* path) {
        DownloadRequest r = NoticeImageLoader::request(QUrl(QStringLiteral("https://cdn.velmora.app/b.png")));
        r.url = QUrl(server.url(QString::fromLatin1(path)));
        const Future<DownloadReply> f = toFuture(HttpDownloads::fetch(r));
        EXPECT_TRUE(waitUntilReady(f));
        return f;
    };
    EXPECT_TRUE(fetched("/b.png").hasError()) << "one byte over the cap";
    picture.chop(1);
    EXPECT_EQ(fetched("/b.png").result().body.size(), 5242880);
    EXPECT_EQ(fetched("/moved").result().status, 302);
    EXPECT_EQ(server.requests().size(), 3);
}

TEST(NoticeDocumentTest, StylesHtmlFromTheTable)
{
    const NoticeDocument doc(
        QStringLiteral("<h1>Title</h1><p>Body <a href=\"https://www.velmora.app\">link</a></p>"), RichContentType::html, 16, 1.6, colors());
    const QTextBlock heading = doc.begin();
    EXPECT_EQ(heading.charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(heading.begin().fragment().charFormat().property(QTextFormat::FontPixelSize).toInt(), 24);
    bool sawLink = false;
    for (auto it = heading.next().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat f = it.fragment().charFormat();
        if (!f.anchorHref().isEmpty()) {
            sawLink = true;
            EXPECT_EQ(f.foreground().color().rgba(), 0xFF5B59C9u);
            EXPECT_FALSE(f.fontUnderline());
        }
    }
    EXPECT_TRUE(sawLink);
}

TEST(NoticeDocumentTest, StylesMarkdownLinksHeadingsAndQuotes)
{
    const NoticeDocument doc(
        QStringLiteral("## Sub\n\n> quoted\n\n[l](https://www.velmora.app)"), RichContentType::markdown, 16, 1.6, colors());
    QTextBlock block = doc.begin();
    EXPECT_EQ(block.begin().fragment().charFormat().property(QTextFormat::FontPixelSize).toInt(), 20);
    block = block.next();
    EXPECT_TRUE(block.begin().fragment().charFormat().fontItalic());
    block = block.next();
    const QTextCharFormat link = block.begin().fragment().charFormat();
    EXPECT_EQ(link.anchorHref(), QStringLiteral("https://www.velmora.app"));
    EXPECT_EQ(link.foreground().color().rgba(), 0xFF5B59C9u);
    EXPECT_FALSE(link.fontUnderline());
}

struct LinkCase {
    const char* target;
    bool opens;
};

class ContentLink : public ::testing::TestWithParam<LinkCase> { };

TEST_P(ContentLink, OpensOnlyWebAndMailTargets)
{
    QList<QUrl> opened;
    const UrlLauncher previous = setContentLinkLauncher([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    const LinkCase c = GetParam();
    EXPECT_EQ(openContentLink(QString::fromUtf8(c.target)), c.opens);
    EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
    setContentLinkLauncher(previous);
}

INSTANTIATE_TEST_SUITE_P(Notices, ContentLink,
    ::testing::Values(LinkCase { "https://www.velmora.app/x", true }, LinkCase { "HTTP://www.velmora.app", true },
        LinkCase { "mailto:help@velmora.app", true }, LinkCase { "javascript:alert(1)", false }, LinkCase { "ftp://x.example", false },
        LinkCase { "/plans", false }, LinkCase { "#top", false }, LinkCase { "", false }, LinkCase { "http://[bad", false }),
    [](const auto& info) { return textCaseName(info.param.target); });

TEST(ContentLinkNone, DoesNothing)
{
    EXPECT_FALSE(openContentLink(std::nullopt));
}

} // namespace
