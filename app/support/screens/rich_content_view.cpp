#include "app/support/screens/rich_content_view.h"

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/notice_sanitizer.h"
#include "app/support/rich_content_allow_list.h"
#include "app/support/screens/content_link.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>

#include <algorithm>
#include <cmath>

namespace {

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

NoticeDocument::NoticeDocument(
    const QString& body, RichContentType type, int pixelSize, double lineHeight, Colors colors, ImageSource images, QObject* parent)
    : QTextDocument(parent)
    , m_images(std::move(images))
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
    if (!m_requested.contains(text))
        m_requested << text;
    // Asked again here: nothing reaches the network unless it is an allowed image.
    if (type != QTextDocument::ImageResource || !m_images || !NoticeSanitizer::isAllowedImageUrl(text))
        return QVariant();
    std::optional<QImage> image = m_images(name);
    if (!image) {
        m_awaited.insert(name);
        return QVariant();
    }
    m_awaited.remove(name);
    addResource(QTextDocument::ImageResource, name, *image);
    return *image;
}

NoticeDocument::Colors NoticeDocument::colorsFor(const QWidget* widget, const RichTextStyle& base, const ColorRole& link)
{
    const AppColors colors = AppColors::of(widget);
    const bool light = isLightTheme(widget);
    Colors c;
    c.text = base.color ? base.color(colors) : colors.textSecondary;
    c.link = link ? link(colors) : colors.accent;
    c.codeBackground = light ? 0x10000000 : 0x15FFFFFF;
    c.border = light ? 0x20000000 : 0x30FFFFFF;
    return c;
}

NoticeTextBrowser::NoticeTextBrowser(QWidget* parent)
    : QTextBrowser(parent)
    , m_blank(new QTextDocument(this))
{
    setDocument(m_blank);
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { openContentLink(url.toString()); });
}

void NoticeTextBrowser::showDocument(QTextDocument* document, QRgb text)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, QColor::fromRgba(text));
    setPalette(palette);
    QTextDocument* shown = document ? document : m_blank;
    if (this->document() != shown)
        setDocument(shown);
}
