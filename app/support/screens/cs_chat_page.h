#pragma once

// The support chat screen. Pushed from the profile it draws its own header with a back button
// and the status under the title; embedded in the root shell (which draws the title and the
// back navigation) it shows the status as banners at the top of its body. Below: the open
// failure alone, or the banners, the conversation (a progress ring while starting, a greeting
// while empty) and the composer.
//
// The state and the flows are the chat session's (CsChatSession); the page starts the boot
// when it is created, polls every 3 s while the application is in the foreground and the
// conversation is open, and turns the session's codes into texts.
//
// Threads: main thread.

#include "app/support/cs_chat_session.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class ChatPictureSource;
class ClockAnimation;
class CsChatBubbleDelegate;
class CsChatComposer;
class QListView;
class QStackedWidget;
class ThemedLabel;
class WorkerExecutor;

class CsChatPage : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> nodeName;
        bool embedded = false;
    };
    struct Neighbours {
        // Empty members take the process's services.
        std::optional<CsChatSession::Services> services;
        ChatPictureSource* pictures = nullptr;
        // Decodes the pictures the page draws; nullptr: the worker pool.
        WorkerExecutor* pictureWorker = nullptr;
    };

    static constexpr Duration kScrollDuration = std::chrono::milliseconds(220);
    static constexpr Duration kGreetingDuration = std::chrono::milliseconds(600);

    explicit CsChatPage(Options options, QWidget* parent = nullptr);
    CsChatPage(Options options, Neighbours neighbours, QWidget* parent = nullptr);
    ~CsChatPage() override;

    CsChatSession& session() const { return *m_session; }
    bool embedded() const { return m_options.embedded; }

    // The flows, as the page runs them.
    QCoro::Task<void> boot();
    QCoro::Task<void> poll();
    QCoro::Task<void> sendText();
    QCoro::Task<void> sendImageBytes(QByteArray bytes);
    void pasteFromClipboard();
    QCoro::Task<void> pickImage();
    QCoro::Task<void> retrySend(int row);
    void loadThumbnail(qint64 seq);
    void startPolling();
    void stopPolling();
    void onAppLifecycle(CsChatSession::AppLifecycle state);

    bool isEnded() const;
    // The status line in the page's language; none for a status without one.
    std::optional<QString> statusText() const;
    bool canSend() const;
    void scrollToBottom();
    void showSendError(std::exception_ptr error);
    void openFullImage(const QByteArray& bytes);

    // What the page shows now: "unavailable", "starting", "empty" or "conversation".
    QString shownState() const;

private:
    void build();
    void refresh();
    QWidget* buildHeader();
    QWidget* buildGreeting();

    Options m_options;
    std::unique_ptr<ChatPictureSource> m_ownPictures;
    ChatPictureSource* m_pictures;
    WorkerExecutor* m_pictureWorker;
    CsChatSession* m_session;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    ThemedLabel* m_subtitle = nullptr;
    ThemedLabel* m_openError = nullptr;
    QWidget* m_body = nullptr;
    ThemedLabel* m_statusBanner = nullptr;
    ThemedLabel* m_unstableBanner = nullptr;
    QStackedWidget* m_area = nullptr;
    QListView* m_list = nullptr;
    CsChatBubbleDelegate* m_delegate = nullptr;
    QWidget* m_loading = nullptr;
    QWidget* m_greetingHolder = nullptr;
    CsChatComposer* m_composer = nullptr;
    ClockAnimation* m_scroll = nullptr;
    int m_scrollFrom = 0;
    TimerHandle m_spinnerTick;
};
