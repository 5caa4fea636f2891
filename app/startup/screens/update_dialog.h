#pragma once

// The prompt for a newer build: an update icon in a circle, its version, a "required" badge
// when forced, the release notes, one download button per link (the first filled, the others
// outlined) and, unless forced, "Later". A download button opens the link in the browser and
// leaves the dialog open; a forced dialog cannot be dismissed. Shown, the whole dialog takes
// at most 86 % of the navigator's height and scrolls inside beyond that.
// Keys: "update_dialog_surface", "update_dialog_icon", "update_download_<n>" (from 0),
// "update_later".

#include "app/runtime/future.h"
#include "app/startup/desktop/update_info.h"

#include <QPushButton>
#include <QWidget>

#include <functional>

class QScrollArea;

// A full-width download button: the link's name on at most two lines, the second ending in an
// ellipsis when the name needs more. text() keeps the whole name.
class UpdateDownloadButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 2;

    UpdateDownloadButton(const QString& name, bool recommended, QWidget* parent = nullptr);

    // The lines drawn when the button is width wide; shownLines() at its current width.
    QStringList linesFor(int width) const;
    QStringList shownLines() const { return linesFor(width()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_recommended;
};

class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 400;
    static constexpr double kMaxHeightShare = 0.86;

    UpdateDialog(const UpdateInfo& info, std::function<void()> onLater, QWidget* parent = nullptr);

    // What it needs to show everything at a width; the placement caps the height and the rest
    // scrolls.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QScrollArea* scrollArea() const { return m_scroll; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QScrollArea* m_scroll;
    QWidget* m_column;
};

// Completes when the dialog closes; a forced update without links shows nothing.
Future<void> showUpdateDialog(const QWidget* context, std::function<void()> onSkip, const UpdateInfo& info);

// Opens a download link in the browser after checking it again; an invalid link or one the
// system cannot open shows an error toast.
// The screens' download-link check, which the update service applies to a reply's links.
bool isDownloadLinkAccepted(const QString& url);
void openDownloadLink(const QWidget* context, const QString& url, const std::function<bool(const QUrl&)>& openUrl = {});
