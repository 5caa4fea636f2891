#include "app/support/screens/rich_content_view.h"

#include "app/runtime/spawn.h"
#include "app/shell/kit/raster_picture.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/notice_sanitizer.h"
#include "app/support/rich_content_allow_list.h"
#include "app/support/screens/content_link.h"
#include "app/transport/http_downloads.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPointer>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kImageByteLimit = qint64(5) << 20;
// Wider than any notice card at any pixel ratio.
constexpr int kImageDecodeSide = 2048;
const QString kImageRefused = QStringLiteral("[image: host-not-allowed]");
const char* const kMonospace = "Consolas, 'Noto Sans Mono', 'DejaVu Sans Mono', monospace";

QString css(QRgb color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(color)).arg(qGreen(color)).arg(qBlue(color)).arg(qAlpha(color));
}

QString styleSheetFor(const NoticeDocument::Colors& c, int pixelSize)
{
    const QString border = css(c.border);
    const QString code = css(c.codeBackground);
    return QStringLiteral("body { margin: 0; padding: 0; font-size: %1px; color: %2; }"
                          "p { margin-top: 0; margin-bottom: 8px; }"
                          "a { color: %3; text-decoration: none; }"
                          "h1 { margin-top: 16px; margin-bottom: 12px; font-weight: 700; font-size: 24px; }"
                          "h2 { margin-top: 14px; margin-bottom: 10px; font-weight: 700; font-size: 20px; }"
                          "h3 { margin-top: 12px; margin-bottom: 8px; font-weight: 700; font-size: 18px; }"
                          "h4 { margin-top: 10px; margin-bottom: 6px; font-weight: 700; font-size: 16px; }"
                          "ul, ol { margin-left: 16px; margin-bottom: 8px; }"
                          "li { margin-bottom: 4px; }"
                          "code { font-family: %4; background-color: %5; }"
                          "pre { margin-bottom: 8px; background-color: %5; }"
                          "blockquote { color: %6; margin-bottom: 8px; margin-left: 12px; }"
                          "img { margin-bottom: 8px; }"
                          "table { border: 1px solid %7; border-collapse: collapse; }"
                          "th { font-weight: 700; background-color: %5; padding: 8px; }"
                          "td { border: 1px solid %7; padding: 8px; }"
                          "hr { margin-top: 16px; margin-bottom: 16px; }")
        .arg(pixelSize)
        .arg(css(c.text), css(c.link), QString::fromLatin1(kMonospace), code, css(colorWithOpacity(c.text, 0.8)), border);
}

struct Span {
    int start = 0;
    int length = 0;
    bool image = false;
};

} // namespace

NoticeDocument::NoticeDocument(const QString& body, RichContentType type, int pixelSize, double lineHeight, Colors colors, QObject* parent)
    : QTextDocument(parent)
{
    setDocumentMargin(0);
    setDefaultFont(appFont(pixelSize));
    switch (type) {
    case RichContentType::html:
        setDefaultStyleSheet(styleSheetFor(colors, pixelSize));
        setHtml(RichContentAllowList::html(body));
        break;
    case RichContentType::markdown:
        setMarkdown(RichContentAllowList::markdown(body), QTextDocument::MarkdownDialectGitHub);
        styleMarkdown(colors, pixelSize);
        break;
    case RichContentType::plainText:
        setPlainText(body);
        break;
    }
    enforceLinksAndImages();
    QTextCursor all(this);
    all.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(lineHeight * 100.0, QTextBlockFormat::ProportionalHeight);
    all.mergeBlockFormat(spacing);
    {
        QTextCharFormat text;
        text.setForeground(QColor::fromRgba(colors.text));
        // Links keep their own colour: only fragments without one take the text colour.
        for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (fragment.charFormat().anchorHref().isEmpty() && !fragment.charFormat().hasProperty(QTextFormat::ForegroundBrush)) {
                    QTextCursor c(this);
                    c.setPosition(fragment.position());
                    c.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                    c.mergeCharFormat(text);
                }
            }
        }
    }
}

void NoticeDocument::styleMarkdown(const Colors& colors, int pixelSize)
{
    static const int headingSizes[] = { 24, 20, 18, 16, 14, 12 };
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat blockFormat = block.blockFormat();
        const int heading = blockFormat.headingLevel();
        const bool quote = blockFormat.intProperty(QTextFormat::BlockQuoteLevel) > 0;
        const bool codeBlock
            = blockFormat.hasProperty(QTextFormat::BlockCodeFence) || blockFormat.hasProperty(QTextFormat::BlockCodeLanguage);
        if (codeBlock) {
            QTextCursor c(block);
            QTextBlockFormat f;
            f.setBackground(QColor::fromRgba(colors.codeBackground));
            c.mergeBlockFormat(f);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat f;
            const QTextCharFormat current = fragment.charFormat();
            if (!current.anchorHref().isEmpty()) {
                f.setForeground(QColor::fromRgba(colors.link));
                f.setFontUnderline(false);
            } else if (quote) {
                f.setForeground(QColor::fromRgba(colorWithOpacity(colors.text, 0.8)));
                f.setFontItalic(true);
            }
            if (heading >= 1 && heading <= 6) {
                f.setProperty(QTextFormat::FontPixelSize, headingSizes[heading - 1]);
                f.setFontWeight(QFont::Bold);
            }
            if (current.fontFixedPitch() || codeBlock) {
                f.setFontFamilies({ QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono") });
                if (!codeBlock)
                    f.setBackground(QColor::fromRgba(colors.codeBackground));
            }
            if (f.properties().isEmpty())
                continue;
            QTextCursor c(this);
            c.setPosition(fragment.position());
            c.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            c.mergeCharFormat(f);
        }
    }
    Q_UNUSED(pixelSize);
}

void NoticeDocument::enforceLinksAndImages()
{
    QList<Span> spans;
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat()) {
                if (!NoticeSanitizer::isAllowedImageUrl(format.toImageFormat().name()))
                    spans << Span { fragment.position(), fragment.length(), true };
            } else if ((format.isAnchor() || !format.anchorHref().isEmpty()) && !NoticeSanitizer::isSafeLinkTarget(format.anchorHref())) {
                spans << Span { fragment.position(), fragment.length(), false };
            }
        }
    }
    // From the end, so the positions of the spans still to do stay put.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start > b.start; });
    for (const Span& span : std::as_const(spans)) {
        QTextCursor c(this);
        c.setPosition(span.start);
        c.setPosition(span.start + span.length, QTextCursor::KeepAnchor);
        QTextCharFormat format = c.charFormat();
        if (span.image) {
            QTextCharFormat plain;
            c.insertText(kImageRefused, plain);
        } else {
            format.setAnchor(false);
            format.clearProperty(QTextFormat::AnchorHref);
            format.clearProperty(QTextFormat::IsAnchor);
            c.setCharFormat(format);
        }
    }
}

QVariant NoticeDocument::loadResource(int type, const QUrl& name)
{
    const QString text = name.toString();
    m_requested << text;
    // Asked again here: nothing reaches the network unless it is an allowed image.
    if (type != QTextDocument::ImageResource || !NoticeSanitizer::isAllowedImageUrl(text))
        return QVariant();
    fetchImage(name);
    return QVariant();
}

DownloadRequest NoticeDocument::imageRequest(const QUrl& url)
{
    DownloadRequest request;
    request.url = url;
    request.sizeCap = kImageByteLimit;
    request.timeout = std::chrono::seconds(20);
    // A redirect could lead off the allowed hosts.
    request.redirects = DownloadRedirects::refuse;
    return request;
}

void NoticeDocument::fetchImage(const QUrl& url)
{
    const Future<DownloadReply> fetched = toFuture(HttpDownloads::fetch(imageRequest(url)));
    fetched.onReady(this, [this, fetched, url] {
        if (fetched.hasError())
            return; // too large, too slow or failed: the picture stays out
        const DownloadReply& reply = fetched.result();
        if (reply.status < 200 || reply.status > 299)
            return;
        showImage(url, reply.body);
    });
}

void NoticeDocument::showImage(const QUrl& url, QByteArray bytes, WorkerExecutor* worker)
{
    RasterDecodeOptions options;
    options.size = fitRasterWithin(QSize(kImageDecodeSide, kImageDecodeSide));
    const Future<std::optional<QImage>> decoded = decodeRasterPictureInWorker(std::move(bytes), std::move(options), worker);
    decoded.onReady(this, [this, url, decoded] {
        const std::optional<QImage> image = decoded.hasError() ? std::nullopt : decoded.result();
        if (!image)
            return;
        addResource(QTextDocument::ImageResource, url, *image);
        markContentsDirty(0, characterCount());
    });
}

NoticeTextBrowser::NoticeTextBrowser(QWidget* parent)
    : QTextBrowser(parent)
{
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openContentLink(url.toString()); });
}

void NoticeTextBrowser::setNoticeDocument(NoticeDocument* document)
{
    // The browser's own first document goes with setDocument; a notice document of ours does not.
    const QPointer<QTextDocument> old(qobject_cast<NoticeDocument*>(this->document()));
    document->setParent(this);
    setDocument(document);
    if (old && old != document)
        old->deleteLater();
    connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &NoticeTextBrowser::fitHeight);
    fitHeight();
}

int NoticeTextBrowser::heightForWidth(int width) const
{
    QTextDocument* doc = document();
    const qreal previous = doc->textWidth();
    doc->setTextWidth(width);
    const int height = int(std::ceil(doc->size().height()));
    doc->setTextWidth(previous);
    return height;
}

QSize NoticeTextBrowser::sizeHint() const
{
    const int w = width() > 0 ? width() : 400;
    return QSize(w, heightForWidth(w));
}

QSize NoticeTextBrowser::minimumSizeHint() const
{
    return QSize(0, height());
}

void NoticeTextBrowser::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        fitHeight();
}

void NoticeTextBrowser::fitHeight()
{
    document()->setTextWidth(viewport()->width());
    const int height = int(std::ceil(document()->size().height()));
    if (height != this->height())
        setFixedHeight(height);
}

RichContentView::RichContentView(const QString& body, RichTextStyle base, ColorRole linkColor, QWidget* parent)
    : QWidget(parent)
    , m_body(body)
    , m_base(std::move(base))
    , m_link(std::move(linkColor))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_body.isEmpty()) {
        setFixedSize(0, 0);
        return;
    }
    m_type = detectRichContentType(m_body);
    m_browser = new NoticeTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("rich_content_body"));
    layout->addWidget(m_browser);
    render();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &RichContentView::render);
}

void RichContentView::render()
{
    if (!m_browser)
        return;
    const AppColors colors = AppColors::of(this);
    const bool light = isLightTheme(this);
    NoticeDocument::Colors c;
    c.text = m_base.color ? m_base.color(colors) : colors.textSecondary;
    c.link = m_link ? m_link(colors) : colors.accent;
    c.codeBackground = light ? 0x10000000 : 0x15FFFFFF;
    c.border = light ? 0x20000000 : 0x30FFFFFF;
    // List bullets and numbers take the view's text colour.
    QPalette palette = m_browser->palette();
    palette.setColor(QPalette::Text, QColor::fromRgba(c.text));
    m_browser->setPalette(palette);
    m_browser->setNoticeDocument(new NoticeDocument(m_body, m_type, m_base.pixelSize, m_base.lineHeight, c));
}
