#pragma once

// A notice body rendered by its kind: plain text as selectable text, Markdown and HTML through
// Qt's rich-text document, all three in one base style with links in the link colour. What
// the document gets is rebuilt from an allow-list first; after parsing, every link whose
// target is not safe loses it, every image not served over https from the operator's hosts
// becomes "[image: host-not-allowed]", and the document asks for an image only from those
// hosts (checked again when it asks). Tapped links go to openContentLink.
//
// Colours follow the theme: the document is rebuilt when the palette changes.
//
// Threads: main thread.

#include "app/shell/kit/color_role.h"
#include "app/support/rich_content_type.h"
#include "app/transport/download_request.h"

#include <QTextBrowser>
#include <QTextDocument>
#include <QWidget>

struct RichTextStyle {
    ColorRole color;
    int pixelSize = 16;
    double lineHeight = 1.6;
};

// The document a notice body renders into: the allow-listed text, the style table, the
// after-parse checks and the checked resource loads.
class WorkerExecutor;

class NoticeDocument : public QTextDocument {
    Q_OBJECT
public:
    struct Colors {
        QRgb text = 0;
        QRgb link = 0;
        QRgb codeBackground = 0;
        QRgb border = 0;
    };

    NoticeDocument(const QString& body, RichContentType type, int pixelSize, double lineHeight, Colors colors, QObject* parent = nullptr);

    // The resource names the document asked for, refused ones included (tests read it).
    const QStringList& requestedResources() const { return m_requested; }
    // The downloaded bytes of an allowed image: decoded on worker (the pool when nullptr) as a
    // raster picture fitting 2048 x 2048, then drawn in place; a picture that does not decode
    // stays undrawn.
    void showImage(const QUrl& url, QByteArray bytes, WorkerExecutor* worker = nullptr);
    // The download of an allowed picture: 5 MiB and 20 s at most, no redirect, the
    // application's TLS context.
    static DownloadRequest imageRequest(const QUrl& url);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void enforceLinksAndImages();
    void styleMarkdown(const Colors& colors, int pixelSize);
    void fetchImage(const QUrl& url);

    QStringList m_requested;
};

class NoticeTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit NoticeTextBrowser(QWidget* parent = nullptr);
    void setNoticeDocument(NoticeDocument* document);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
};

class RichContentView : public QWidget {
    Q_OBJECT
public:
    RichContentView(const QString& body, RichTextStyle base, ColorRole linkColor, QWidget* parent = nullptr);

    RichContentType type() const { return m_type; }
    // The view of the body; nullptr for an empty body.
    NoticeTextBrowser* browser() const { return m_browser; }

private:
    void render();

    QString m_body;
    RichTextStyle m_base;
    ColorRole m_link;
    RichContentType m_type = RichContentType::plainText;
    NoticeTextBrowser* m_browser = nullptr;
};
