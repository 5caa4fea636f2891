#include "app/support/cs_chat_session.h"

#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/platform/platform_services.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache.h"
#include "app/support/cs_chat_cache.h"
#include "app/support/cs_chat_errors.h"

#include <QStringList>

#include <algorithm>

namespace {

QString orNull(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("null");
}

qint64 largestSeq(const QList<CsChatMessage>& messages, qint64 floor)
{
    qint64 m = floor;
    for (const CsChatMessage& message : messages)
        m = std::max(m, message.seq);
    return m;
}

} // namespace

CsChatSession::Services CsChatSession::Services::production()
{
    Services s;
    s.openFacts
        = [](std::optional<QString> node) { return collectCsChatOpenFacts(CsChatDiagnosticSources::production(), std::move(node)); };
    s.platform = QString::fromLatin1(kHostPlatformName);
    return s;
}

CsChatSession::CsChatSession(std::optional<QString> nodeName, Services services, QObject* parent)
    : QObject(parent)
    , m_nodeName(std::move(nodeName))
    , m_services(std::move(services))
    , m_chat(m_services.chat ? m_services.chat : &CsChatCache::instance())
{
}

CsChatSession::~CsChatSession()
{
    // Flows still waiting find the page gone and change nothing.
    *m_alive = false;
    stopPolling();
}

// --- state ------------------------------------------------------------------------------------

bool CsChatSession::isEnded() const
{
    return m_status == QLatin1String("resolved") || m_status == QLatin1String("closed");
}

CsChatStatusLine CsChatSession::statusLine() const
{
    if (m_status == QLatin1String("open"))
        return CsChatStatusLine::waiting;
    if (m_status == QLatin1String("agent"))
        return CsChatStatusLine::agent;
    if (m_status == QLatin1String("ai"))
        return CsChatStatusLine::ai;
    return CsChatStatusLine::none;
}

bool CsChatSession::canSend(const QString& composerText) const
{
    return (!composerText.trimmed().isEmpty() || m_pendingPicture) && !m_sending && !isEnded();
}

std::optional<QByteArray> CsChatSession::imageBytes(qint64 seq) const
{
    const auto it = m_imageBytes.find(seq);
    if (it == m_imageBytes.end())
        return std::nullopt;
    return *it;
}

qint64 CsChatSession::generation() const
{
    return generationSource()();
}

Clock& CsChatSession::clock() const
{
    return m_services.clock ? *m_services.clock : Clock::instance();
}

std::function<qint64()> CsChatSession::generationSource() const
{
    if (m_services.sessionGeneration)
        return m_services.sessionGeneration;
    return [] { return qint64(SessionCache::instance().generation()); };
}

CsChatSession::Printer CsChatSession::consoleOut() const
{
    return m_services.console ? m_services.console : Printer(consolePrint);
}

CsChatSession::Printer CsChatSession::logOut() const
{
    return m_services.log ? m_services.log : Printer(appLog);
}

void CsChatSession::clearImages()
{
    m_imageBytes.clear();
    m_imagesLoading.clear();
    m_imagesFailed.clear();
    m_imageOrder.clear();
}

// --- boot -------------------------------------------------------------------------------------

QCoro::Task<void> CsChatSession::boot()
{
    // What the flow uses after a wait, when the page may be gone, is its own.
    const std::shared_ptr<bool> alive = m_alive;
    const Printer console = consoleOut();
    const Printer log = logOut();
    const std::function<qint64()> generationNow = generationSource();
    Clock& time = clock();
    const Duration started = time.monotonicNow();
    const auto elapsedMs = [&time, started] { return QString::number((time.monotonicNow() - started).count()); };
    const qint64 startedUnder = generationNow();
    const auto current = [alive, generationNow, startedUnder] { return *alive && generationNow() == startedUnder; };

    // The cached conversation first; any failure here leaves it to the network.
    try {
        const Future<std::optional<QString>> remembered = m_chat->lastSessionUuid();
        const std::optional<QString> uuid = co_await remembered;
        if (uuid && current() && m_messages.isEmpty()) {
            const Future<QList<CsChatMessage>> loading = m_chat->loadMessages(*uuid);
            const QList<CsChatMessage> cached = co_await loading;
            if (!cached.isEmpty() && current() && m_messages.isEmpty()) {
                const qint64 m = largestSeq(cached, 0);
                m_sessionUuid = uuid;
                m_messages.appendTrimmed(cached, kMessagesKept);
                m_lastSeq = m;
                m_booting = false;
                emit changed();
                present(m_presentation.scrollToBottom);
                console(QStringLiteral("[CsChat] cache hit: %1 msgs, lastSeq=%2 in %3ms").arg(cached.size()).arg(m).arg(elapsedMs()));
            }
        }
    } catch (...) {
    }
    if (!*alive)
        co_return;

    try {
        auto collecting = m_services.openFacts(m_nodeName);
        const CsChatOpenFacts facts = co_await std::move(collecting);
        if (!current())
            co_return;
        auto opening = m_chat->openSession(facts.osVersion, facts.context, facts.errorClass, facts.node, m_services.platform);
        const QString uuid = co_await std::move(opening);
        const QString openMs = elapsedMs();
        console(QStringLiteral("[CsChat] session opened uuid=") + uuid + QStringLiteral(" in ") + openMs + QStringLiteral("ms node=")
            + orNull(facts.node) + QStringLiteral(" errClass=") + orNull(facts.errorClass) + QStringLiteral(" os=")
            + orNull(facts.osVersion) + QStringLiteral(" net=") + orNull(facts.networkType));
        if (!current())
            co_return;
        spawn(m_chat->rememberSession(uuid), QStringLiteral("chat session remembered"));
        if (uuid != m_sessionUuid) {
            const Future<QList<CsChatMessage>> loading = m_chat->loadMessages(uuid);
            const QList<CsChatMessage> cached = co_await loading;
            if (!current())
                co_return;
            m_sessionUuid = uuid;
            m_messages.replaceTrimmed(cached, kMessagesKept);
            clearImages();
            m_lastSeq = largestSeq(cached, 0);
            m_booting = false;
            emit changed();
        } else if (m_booting) {
            m_booting = false;
            emit changed();
        }
        auto polling = poll();
        co_await std::move(polling);
        if (!*alive)
            co_return;
        console(QStringLiteral("[CsChat] boot done: open=") + openMs + QStringLiteral("ms total=") + elapsedMs() + QStringLiteral("ms"));
        if (!isEnded())
            startPolling();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("[CsChat] session open/boot failed: ") + redactedErrorText(error));
        if (!current())
            co_return;
        m_booting = false;
        if (m_messages.isEmpty())
            m_openError = m_presentation.openErrorText ? m_presentation.openErrorText(error) : redactedErrorText(error);
        emit changed();
    }
}

// --- poll -------------------------------------------------------------------------------------

QCoro::Task<void> CsChatSession::poll()
{
    if (!m_sessionUuid || m_polling)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const Printer console = consoleOut();
    m_polling = true;
    const qint64 since = m_lastSeq;
    try {
        auto fetching = m_chat->fetchHistory(*m_sessionUuid, since);
        const CsChatHistory history = co_await std::move(fetching);
        QString line = QStringLiteral("[CsChat] poll since=%1 \u2192 %2 new msg(s), status=").arg(since).arg(history.messages.size())
            + history.status;
        if (!history.messages.isEmpty()) {
            QStringList roles;
            for (const CsChatMessage& m : history.messages)
                roles << m.role;
            line += QStringLiteral(" roles=[") + roles.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        if (!*alive)
            co_return;
        console(line);
        const qint64 previousFailures = m_pollFailures;
        m_pollFailures = 0;
        if (!history.messages.isEmpty()) {
            const qint64 m = largestSeq(history.messages, m_lastSeq);
            m_messages.appendTrimmed(history.messages, kMessagesKept);
            m_lastSeq = m;
            m_status = history.status;
            emit changed();
            present(m_presentation.scrollToBottom);
            spawn(m_chat->saveMessages(*m_sessionUuid, m_messages.delivered()), QStringLiteral("chat messages saved"));
        } else if (history.status != m_status || previousFailures >= kPollFailuresUnstable) {
            m_status = history.status;
            emit changed();
        }
        if (isEnded())
            stopPolling();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        console(QStringLiteral("[CsChat] poll FAILED since=%1: ").arg(since) + redactedErrorText(error));
        if (!*alive)
            co_return;
        m_pollFailures += 1;
        if (m_pollFailures == kPollFailuresUnstable)
            emit changed();
    }
    m_polling = false;
}

void CsChatSession::startPolling()
{
    m_pollTimer.cancel();
    m_pollTimer = clock().periodic(kPollPeriod, this, [this] { spawn(poll(), QStringLiteral("chat poll")); });
}

void CsChatSession::stopPolling()
{
    m_pollTimer.cancel();
    m_pollTimer = TimerHandle();
}

void CsChatSession::onAppLifecycle(AppLifecycle state)
{
    switch (state) {
    case AppLifecycle::resumed:
        if (!isEnded() && m_sessionUuid && !m_pollTimer.isActive()) {
            spawn(poll(), QStringLiteral("chat poll"));
            startPolling();
        }
        break;
    case AppLifecycle::paused:
    case AppLifecycle::hidden:
        stopPolling();
        break;
    default:
        break;
    }
}

// --- sends ------------------------------------------------------------------------------------

QCoro::Task<void> CsChatSession::sendText(QString composerText)
{
    const QString t = composerText.trimmed();
    if (!m_sessionUuid || t.isEmpty() || m_sending || isEnded())
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const Printer log = logOut();
    m_sending = true;
    emit changed();
    try {
        auto sending = m_chat->sendText(*m_sessionUuid, t);
        co_await std::move(sending);
        if (!*alive)
            co_return;
        present(m_presentation.clearComposer);
        auto polling = poll();
        co_await std::move(polling);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("[CsChat] sendText failed: ") + redactedErrorText(error));
        if (*alive) {
            m_messages.append(CsChatMessage::failedLocal(QStringLiteral("text"), t, std::nullopt));
            present(m_presentation.clearComposer);
            if (m_presentation.showSendError)
                m_presentation.showSendError(error);
            present(m_presentation.scrollToBottom);
        }
    }
    if (!*alive)
        co_return;
    m_sending = false;
    emit changed();
}

QCoro::Task<QByteArray> CsChatSession::preparePicture(QByteArray bytes)
{
    const auto downscale = m_services.downscale;
    const auto strip = m_services.stripMetadata;
    QByteArray b = bytes;
    if (b.size() > kDownscaleAbove) {
        try {
            const Future<QByteArray> scaled = downscale(bytes);
            b = co_await scaled;
        } catch (...) {
            b = bytes; // sent at its size, still without its metadata
        }
    }
    if (!strip)
        throw CsChatError(QStringLiteral("cs_picture_unprepared"), QStringLiteral("no metadata stripper"));
    // Nothing of the file but its pixels leaves the machine: no camera, time or location.
    const Future<QByteArray> stripped = strip(b);
    co_return co_await stripped;
}

QCoro::Task<void> CsChatSession::sendImageBytes(QByteArray bytes)
{
    if (!m_sessionUuid || m_sending || isEnded() || bytes.isEmpty())
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const Printer log = logOut();
    m_sending = true;
    emit changed();
    try {
        auto preparing = preparePicture(bytes);
        const QByteArray b = co_await std::move(preparing);
        if (!*alive)
            co_return;
        if (b.size() > kSendLimit) {
            present(m_presentation.showPictureTooLarge);
            m_sending = false;
            emit changed();
            co_return;
        }
        auto sending = m_chat->sendImage(*m_sessionUuid, b);
        co_await std::move(sending);
        if (!*alive)
            co_return;
        auto polling = poll();
        co_await std::move(polling);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("[CsChat] sendImage failed: ") + redactedErrorText(error));
        if (*alive) {
            // The bytes as given: a retry prepares them again.
            m_messages.append(CsChatMessage::failedLocal(QStringLiteral("image"), std::nullopt, bytes));
            if (m_presentation.showSendError)
                m_presentation.showSendError(error);
            present(m_presentation.scrollToBottom);
        }
    }
    if (!*alive)
        co_return;
    m_sending = false;
    emit changed();
}

QCoro::Task<void> CsChatSession::sendComposer(QString composerText)
{
    if (!canSend(composerText) || !m_sessionUuid)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    if (m_pendingPicture) {
        const QByteArray picture = *m_pendingPicture;
        m_pendingPicture.reset();
        emit changed();
        auto sending = sendImageBytes(picture);
        co_await std::move(sending);
        if (!*alive)
            co_return;
    }
    if (!composerText.trimmed().isEmpty()) {
        auto sending = sendText(composerText);
        co_await std::move(sending);
    }
}

bool CsChatSession::attachPicture(QByteArray bytes)
{
    if (isEnded() || bytes.isEmpty())
        return false;
    m_pendingPicture = std::move(bytes);
    emit changed();
    return true;
}

void CsChatSession::dropPendingPicture()
{
    if (!m_pendingPicture)
        return;
    m_pendingPicture.reset();
    emit changed();
}

QCoro::Task<void> CsChatSession::retrySend(int row)
{
    if (!m_sessionUuid || m_sending || isEnded() || row < 0 || row >= m_messages.rowCount() || !m_messages.at(row).failed)
        co_return;
    const CsChatMessage message = m_messages.at(row);
    const bool picture = message.isImage();
    const bool nothingToSend = picture ? !message.localImage || message.localImage->isEmpty() : message.text.value_or(QString()).isEmpty();
    if (nothingToSend) {
        // The bubble stays, and the user learns that it cannot go.
        if (m_presentation.showSendError)
            m_presentation.showSendError(std::make_exception_ptr(
                CsChatError(QStringLiteral("cs_retry_empty"), QStringLiteral("the failed message holds nothing to send"))));
        co_return;
    }
    const std::shared_ptr<bool> alive = m_alive;
    const Printer log = logOut();
    m_messages.removeAt(row);
    m_sending = true;
    emit changed();
    const auto failAgain = [this, &message] {
        CsChatMessage copy = CsChatMessage::failedLocal(message.contentType, message.text, message.localImage);
        m_messages.append(copy);
    };
    try {
        if (picture) {
            // Prepared as a first send would be: downscaled over 1 MiB, without metadata.
            auto preparing = preparePicture(*message.localImage);
            const QByteArray b = co_await std::move(preparing);
            if (!*alive)
                co_return;
            if (b.size() > kSendLimit) {
                failAgain();
                present(m_presentation.showPictureTooLarge);
                m_sending = false;
                emit changed();
                co_return;
            }
            auto sending = m_chat->sendImage(*m_sessionUuid, b);
            co_await std::move(sending);
        } else {
            auto sending = m_chat->sendText(*m_sessionUuid, *message.text);
            co_await std::move(sending);
        }
        if (!*alive)
            co_return;
        auto polling = poll();
        co_await std::move(polling);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("[CsChat] retry send failed: ") + redactedErrorText(error));
        if (*alive) {
            failAgain();
            if (m_presentation.showSendError)
                m_presentation.showSendError(error);
            present(m_presentation.scrollToBottom);
        }
    }
    if (!*alive)
        co_return;
    m_sending = false;
    emit changed();
}

// --- pictures ---------------------------------------------------------------------------------

void CsChatSession::loadThumbnail(qint64 seq)
{
    if (!m_sessionUuid || m_imageBytes.contains(seq) || m_imagesLoading.contains(seq) || m_imagesFailed.contains(seq))
        return;
    m_imagesLoading.insert(seq);
    // Asked for while the list draws or lays out: a picture already on disk would arrive at once
    // and change the list in the middle of that, so the fetch starts on the next turn.
    const QString uuid = *m_sessionUuid;
    clock().singleShot(Duration(0), this, [this, uuid, seq] { spawn(fetchThumbnail(uuid, seq), QStringLiteral("chat picture")); });
}

QCoro::Task<void> CsChatSession::fetchThumbnail(QString uuid, qint64 seq)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QByteArray> bytes;
    try {
        auto fetching = m_chat->fetchImage(uuid, seq);
        bytes = co_await std::move(fetching);
    } catch (...) {
        bytes.reset();
    }
    if (!*alive)
        co_return;
    m_imagesLoading.remove(seq);
    // A picture of a session no longer in view is not this one's.
    if (m_sessionUuid != uuid)
        co_return;
    if (bytes) {
        m_imageBytes.insert(seq, *bytes);
        m_imageOrder.append(seq);
        while (m_imageOrder.size() > kImagesKept)
            m_imageBytes.remove(m_imageOrder.takeFirst());
    } else {
        m_imagesFailed.insert(seq);
    }
    emit imagesChanged();
}
