// The rendered notice document: what survives parsing, which resources it asks for, its
// styles, and the link opener.

#include "app/runtime/spawn.h"
#include "app/support/screens/content_link.h"
#include "app/support/screens/rich_content_view.h"
#include "app/transport/http_downloads.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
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
    NoticeDocument doc(QStringLiteral("<p>x</p>"), RichContentType::html, 16, 1.6, colors());
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://evil.example/t.png"))).isValid());
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://cdn.velmora.app/t.png"))).isValid());
    EXPECT_FALSE(doc.resource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("https://cdn.velmora.app/s.css"))).isValid());
    EXPECT_EQ(doc.requestedResources().size(), 3);
}

// An allowed picture is still the operator's page's bytes: 5 MiB and 20 s at most, through
// the transport's front door, and never redirected off the allowed host.
TEST(NoticeDocumentTest, AnAllowedPictureIsFetchedWithinItsBounds)
{
    const DownloadRequest request = NoticeDocument::imageRequest(QUrl(QStringLiteral("https://cdn.velmora.app/b.png")));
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
        DownloadRequest r = NoticeDocument::imageRequest(QUrl(QStringLiteral("https://cdn.velmora.app/b.png")));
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
