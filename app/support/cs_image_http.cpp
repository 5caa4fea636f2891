#include "app/support/cs_image_http.h"

#include "app/transport/download_too_large_error.h"
#include "app/transport/http_downloads.h"
#include "app/transport/transport_state_error.h"

namespace {

// The exchange goes through the transport's front door; the stream is kept so that close()
// can end it while it runs.
class FrontDoorImageHttp final : public CsImageHttp {
public:
    ~FrontDoorImageHttp() override { close(); }

    QCoro::Task<CsImageHttpReply> exchange(CsImageHttpRequest request) override
    {
        if (m_closed || m_stream)
            throw TransportStateError(QStringLiteral("one exchange per client"));
        DownloadRequest download;
        download.method = request.method;
        download.url = request.url;
        download.headers = request.headers;
        download.body = request.body;
        download.sizeCap = request.replyLimit;
        download.timeout = request.connectionTimeout;
        download.redirects = DownloadRedirects::refuse;
        const std::shared_ptr<DownloadStream> stream = std::make_shared<DownloadStream>(std::move(download));
        m_stream = stream;
        CsImageHttpReply answer;
        std::optional<DownloadTooLargeError> tooLarge;
        try {
            QCoro::Task<DownloadReply> fetching = HttpDownloads::fetch(stream);
            const DownloadReply reply = co_await std::move(fetching);
            answer.status = reply.status;
            answer.body = reply.body;
        } catch (const DownloadTooLargeError& e) {
            tooLarge = e;
        }
        if (tooLarge) {
            // Cut off: the status (0 when no head was read) and no body.
            answer.status = tooLarge->status();
            answer.overLimit = true;
        }
        co_return answer;
    }

    void close() override
    {
        m_closed = true;
        if (m_stream)
            m_stream->close();
    }

private:
    std::shared_ptr<DownloadStream> m_stream;
    bool m_closed = false;
};

} // namespace

std::unique_ptr<CsImageHttp> CsImageHttp::create()
{
    return std::make_unique<FrontDoorImageHttp>();
}
