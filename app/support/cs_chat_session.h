#pragma once

// The support chat page's state and the flows that fill it, without the page's widgets: the
// boot (the cached conversation first, then "cs.open" with its diagnostics, then the first
// poll), the 3 s poll with its unstable notice after three failures, text and picture sends,
// the picture waiting in the composer, the resend of a failed message and the fetched pictures
// kept for the page (at most 20).
//
// The page owns it; every flow that waits checks afterwards that the page still exists, and
// the boot also that the signed-in session's generation is the one it started under, so a
// result that comes late changes nothing.
//
// Threads: main thread. changed() is emitted synchronously after every state change the page
// draws; the presentation hooks are called synchronously from the flows.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/support/cs_chat_diagnostics.h"
#include "app/support/cs_chat_message_model.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QSet>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class CsChatCache;

// What the status line says, by the session's status.
enum class CsChatStatusLine { none, waiting, agent, ai };

class CsChatSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kMessagesKept = 200;
    static constexpr Duration kPollPeriod = std::chrono::seconds(3);
    static constexpr qint64 kPollFailuresUnstable = 3;
    static constexpr qint64 kDownscaleAbove = 1048576;
    static constexpr qint64 kSendLimit = 4194304;
    static constexpr int kImagesKept = 20;

    struct Services {
        CsChatCache* chat = nullptr; // nullptr: the process's
        Clock* clock = nullptr; // nullptr: the process clock
        std::function<qint64()> sessionGeneration; // empty: the session cache's
        // The diagnostic facts of "cs.open" for the page's node.
        std::function<QCoro::Task<CsChatOpenFacts>(std::optional<QString> nodeName)> openFacts;
        // The platform word "cs.open" names.
        QString platform;
        // Pictures over 1 MiB: decoded, scaled to at most 1920 pixels and re-encoded as JPEG
        // without metadata, in a worker. The bytes unchanged when they are no picture.
        std::function<Future<QByteArray>(QByteArray)> downscale;
        // Pictures up to 1 MiB: the same picture without its metadata, in a worker.
        std::function<Future<QByteArray>(QByteArray)> stripMetadata;
        std::function<void(const QString&)> console; // empty: consolePrint
        std::function<void(const QString&)> log; // empty: appLog

        static Services production();
    };

    // What only the page can do; each may be empty.
    struct Presentation {
        // The open failure's text with its trace line (presenting the error once).
        std::function<QString(std::exception_ptr)> openErrorText;
        std::function<void(std::exception_ptr)> showSendError;
        // The snack bar for a picture still over 4 MiB after downscaling.
        std::function<void()> showPictureTooLarge;
        std::function<void()> scrollToBottom;
        std::function<void()> clearComposer;
    };

    CsChatSession(std::optional<QString> nodeName, Services services, QObject* parent = nullptr);
    ~CsChatSession() override;

    void setPresentation(Presentation presentation) { m_presentation = std::move(presentation); }

    // --- state -------------------------------------------------------------------------------
    const std::optional<QString>& sessionUuid() const { return m_sessionUuid; }
    CsChatMessageModel& messages() { return m_messages; }
    const CsChatMessageModel& messages() const { return m_messages; }
    qint64 lastSeq() const { return m_lastSeq; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& openError() const { return m_openError; }
    bool booting() const { return m_booting; }
    bool sending() const { return m_sending; }
    bool polling() const { return m_polling; }
    qint64 pollFailures() const { return m_pollFailures; }
    bool pollTimerRunning() const { return m_pollTimer.isActive(); }
    bool unstable() const { return m_pollFailures >= kPollFailuresUnstable; }
    bool isEnded() const;
    CsChatStatusLine statusLine() const;
    // Text after trimming, or a picture waiting, while nothing is sent and the session is open.
    bool canSend(const QString& composerText) const;
    // The pasted picture waiting in the composer for the user's send.
    const std::optional<QByteArray>& pendingPicture() const { return m_pendingPicture; }

    // The fetched pictures.
    std::optional<QByteArray> imageBytes(qint64 seq) const;
    bool imageLoading(qint64 seq) const { return m_imagesLoading.contains(seq); }
    bool imageFailed(qint64 seq) const { return m_imagesFailed.contains(seq); }
    const QList<qint64>& imageOrder() const { return m_imageOrder; }

    // --- flows -------------------------------------------------------------------------------
    QCoro::Task<void> boot();
    QCoro::Task<void> poll();
    QCoro::Task<void> sendText(QString composerText);
    QCoro::Task<void> sendImageBytes(QByteArray bytes);
    // The composer's send: the waiting picture first, then the text.
    QCoro::Task<void> sendComposer(QString composerText);
    // Resends the failed message in that row; one with nothing to send stays, with the failure shown.
    QCoro::Task<void> retrySend(int row);
    void loadThumbnail(qint64 seq);

    // A pasted picture waits in the composer; false when the session has ended.
    bool attachPicture(QByteArray bytes);
    void dropPendingPicture();

    void startPolling();
    void stopPolling();
    enum class AppLifecycle { resumed, inactive, paused, hidden, detached };
    void onAppLifecycle(AppLifecycle state);

signals:
    void changed();
    // A fetched picture arrived or failed.
    void imagesChanged();

private:
    using Printer = std::function<void(const QString&)>;
    Printer consoleOut() const;
    Printer logOut() const;
    std::function<qint64()> generationSource() const;
    QCoro::Task<QByteArray> preparePicture(QByteArray bytes);
    QCoro::Task<void> fetchThumbnail(QString uuid, qint64 seq);
    void clearImages();
    void present(const std::function<void()>& hook) const
    {
        if (hook)
            hook();
    }
    qint64 generation() const;
    Clock& clock() const;

    std::optional<QString> m_nodeName;
    Services m_services;
    CsChatCache* m_chat;
    Presentation m_presentation;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::optional<QString> m_sessionUuid;
    CsChatMessageModel m_messages;
    qint64 m_lastSeq = 0;
    QString m_status = QStringLiteral("open");
    std::optional<QString> m_openError;
    bool m_booting = true;
    bool m_sending = false;
    bool m_polling = false;
    qint64 m_pollFailures = 0;
    TimerHandle m_pollTimer;
    std::optional<QByteArray> m_pendingPicture;

    QHash<qint64, QByteArray> m_imageBytes;
    QSet<qint64> m_imagesLoading;
    QSet<qint64> m_imagesFailed;
    QList<qint64> m_imageOrder;
};
