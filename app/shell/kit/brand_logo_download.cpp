#include "app/shell/kit/brand_logo_download.h"

#include "app/transport/http_downloads.h"

using namespace std::chrono_literals;

DownloadRequest BrandLogoDownload::request(const QUrl& url)
{
    DownloadRequest request;
    request.url = url;
    request.sizeCap = 2 << 20;
    request.timeout = 15s;
    request.redirects = DownloadRedirects::noDowngrade;
    request.maxRedirects = 5;
    return request;
}

QCoro::Task<std::optional<QByteArray>> BrandLogoDownload::fetch(DownloadRequest request)
{
    std::optional<QByteArray> bytes;
    try {
        QCoro::Task<DownloadReply> fetching = HttpDownloads::fetch(std::move(request));
        const DownloadReply reply = co_await std::move(fetching);
        if (reply.status >= 200 && reply.status < 300)
            bytes = reply.body;
    } catch (...) {
        // Too large, too slow or failed: the fallback stays.
    }
    co_return bytes;
}
