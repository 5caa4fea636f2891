#pragma once

// The chat page's composer bar: the picture button, the message field (one line at first,
// growing to four; Enter sends, Shift+Enter breaks the line, the paste command goes to the
// page), the send button, and above them a pasted picture waiting to be sent, with its remove
// button. The waiting picture's thumbnail is decoded on a worker.
//
// Threads: main thread.

#include "app/shell/kit/tap_surface.h"

#include <QPlainTextEdit>
#include <QWidget>

#include <functional>

// The options of the chat's tap surfaces: action, accessibility label, corner radius, minimum size.
TapSurface::Options chatTapOptions(std::function<void()> onTap, const QString& label, double radius, int minimumSize);

class IconView;
class ProgressRing;
class QLabel;
class RoundedBox;
class WorkerExecutor;

// The message field. Its paste command (the shortcut and the context menu alike) is handed to
// onPaste instead of inserting the clipboard itself.
class ChatComposerField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 4;

    explicit ChatComposerField(QWidget* parent = nullptr);

    std::function<void()> onSubmit;
    std::function<void()> onPaste;

    // Replaces the selection (the end of the text when there is none) and puts the caret after.
    void insertAtCursor(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    void setHint(const QString& hint);

signals:
    void focusChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int lineCount() const;
    // Its own colours from the theme in effect; the theme's change signal is not its to send.
    void applyColors();
};

class CsChatComposer : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> pickImage;
        std::function<void()> send;
        std::function<void()> paste;
        std::function<void()> dropPicture;
    };

    // pictureWorker decodes the waiting picture; nullptr: the worker pool.
    explicit CsChatComposer(Actions actions, WorkerExecutor* pictureWorker = nullptr, QWidget* parent = nullptr);

    ChatComposerField* field() const { return m_field; }
    QString text() const { return m_field->toPlainText(); }
    void clear() { m_field->clear(); }

    // Redraws for the session's state.
    void apply(bool ended, bool sending, bool canSend, const std::optional<QByteArray>& pendingPicture);

signals:
    void textChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showPendingPicture(const QByteArray& bytes);

    Actions m_actions;
    WorkerExecutor* m_pictureWorker;
    QWidget* m_pending;
    QLabel* m_pendingImage;
    IconView* m_imageIcon;
    TapSurface* m_imageButton;
    ChatComposerField* m_field;
    RoundedBox* m_pill;
    RoundedBox* m_sendCircle;
    TapSurface* m_sendButton;
    IconView* m_sendIcon;
    ProgressRing* m_sendProgress;
    QByteArray m_shownPicture;
    quint64 m_pictureDecode = 0;
    bool m_imageEnabled = false;
    bool m_sendEnabled = false;
    bool m_applied = false;
};
