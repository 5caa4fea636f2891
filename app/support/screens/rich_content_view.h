#pragma once

// A notice body rendered by its kind: plain text, Markdown and HTML through Qt's rich-text
// document, all three in one base style with links in the link colour. What the document gets
// is rebuilt from an allow-list first; after parsing, every link whose target is not safe loses
// it, every image not served over https from the operator's hosts becomes
// "[image: host-not-allowed]", and the document asks its image source only for those hosts
// (checked again when it asks). The announcements list paints these documents; the reader
// over the card under the pointer makes the body selectable and its links tappable
// (openContentLink).
//
// Threads: main thread.

#include "app/shell/kit/color_role.h"
#include "app/support/rich_content_type.h"

#include <QImage>
#include <QSet>
#include <QTextBrowser>
#include <QTextDocument>

#include <functional>
#include <optional>

struct RichTextStyle {
    ColorRole color;
    int pixelSize = 16;
    double lineHeight = 1.6;
};

// The document a notice body renders into: the allow-listed text, the style table, the
// after-parse checks and the checked resource loads.
class NoticeDocument : public QTextDocument {
    Q_OBJECT
public:
    struct Colors {
        QRgb text = 0;
        QRgb link = 0;
        QRgb codeBackground = 0;
        QRgb border = 0;
    };
    // An allowed picture when it is there (none while it loads or when it failed).
    using ImageSource = std::function<std::optional<QImage>(const QUrl&)>;

    NoticeDocument(const QString& body, RichContentType type, int pixelSize, double lineHeight, Colors colors, ImageSource images = {},
        QObject* parent = nullptr);

    // The colours of a body in the base style with that link colour, in the theme in effect.
    static Colors colorsFor(const QWidget* widget, const RichTextStyle& base, const ColorRole& link);

    // The resource names the document asked for, each once, refused ones included.
    const QStringList& requestedResources() const { return m_requested; }
    // Whether the document asked for that picture and does not hold it yet.
    bool awaits(const QUrl& url) const { return m_awaited.contains(url); }

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void enforceLinksAndImages();
    void styleMarkdown(const Colors& colors, int pixelSize);

    ImageSource m_images;
    QStringList m_requested;
    QSet<QUrl> m_awaited;
};

// The reader over one card's body: shows the list's own document of that body, selectable,
// with its links tappable. It never owns the document.
class NoticeTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit NoticeTextBrowser(QWidget* parent = nullptr);
    // text: the colour of list bullets and numbers; nullptr: an empty document of its own.
    void showDocument(QTextDocument* document, QRgb text);

private:
    QTextDocument* m_blank;
};
