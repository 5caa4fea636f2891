#include "app/support/cs_image_http.h"

#include "app/runtime/future.h"
#include "app/transport/http_overrides.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/transport_state_error.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

class RuntimeImageHttp final : public CsImageHttp {
public:
    RuntimeImageHttp()
        : m_manager(HttpOverrides::createClient())
    {
    }
    ~RuntimeImageHttp() override { close(); }

    QCoro::Task<CsImageHttpReply> exchange(CsImageHttpRequest request) override
    {
        if (m_closed || m_state)
            throw TransportStateError(QStringLiteral("one exchange per client"));
        QNetworkRequest r(request.url);
        HttpOverrides::prepare(r);
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        r.setTransferTimeout(int(request.connectionTimeout.count()));
        for (const auto& [name, value] : request.headers)
            r.setRawHeader(name, value);
        auto state = std::make_shared<State>();
        state->limit = request.replyLimit;
        m_state = state;
        QNetworkReply* reply = request.body ? m_manager->sendCustomRequest(r, request.method, *request.body)
                                            : m_manager->sendCustomRequest(r, request.method);
        state->reply = reply;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state] {
            const QVariant length = state->reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > state->limit)
                state->cut();
        });
        QObject::connect(reply, &QIODevice::readyRead, reply, [state] { state->take(); });
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [state] { state->certificateRefused = true; });
        QObject::connect(reply, &QNetworkReply::finished, reply, [state] {
            state->take();
            state->done.complete();
        });
        const Future<void> finished = state->done.future();
        co_await finished;
        if (!state->reply)
            throw TransportStateError(QStringLiteral("Client closed"));
        CsImageHttpReply answer;
        answer.overLimit = state->overLimit;
        answer.body = state->body;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            if (state->overLimit)
                co_return answer; // cut off before any status was read
            std::rethrow_exception(networkReplyFailure(reply->error(), reply->errorString(), state->certificateRefused));
        }
        answer.status = status.toInt();
        co_return answer;
    }

    void close() override
    {
        if (m_closed)
            return;
        m_closed = true;
        if (m_state && m_state->reply) {
            QNetworkReply* reply = m_state->reply;
            m_state->reply = nullptr;
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
            m_state->done.failWith(TransportStateError(QStringLiteral("Client closed")));
        }
    }

private:
    struct State {
        QNetworkReply* reply = nullptr;
        Completer<void> done;
        QByteArray body;
        qint64 limit = 0;
        bool overLimit = false;
        bool certificateRefused = false; // the handshake reported certificate errors

        void take()
        {
            if (!reply || overLimit)
                return;
            body += reply->readAll();
            if (body.size() > limit)
                cut();
        }
        void cut()
        {
            overLimit = true;
            reply->abort();
        }
    };

    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::shared_ptr<State> m_state;
    bool m_closed = false;
};

} // namespace

std::unique_ptr<CsImageHttp> CsImageHttp::create()
{
    return std::make_unique<RuntimeImageHttp>();
}
