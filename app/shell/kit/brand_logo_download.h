#pragma once

// The operator's logo as bytes, through the transport's front door: the branding names the
// address, so what answers is untrusted. A logo is drawn at most 256 pixels wide, so 2 MiB
// is plenty; the download has 15 s in all, follows up to five redirects but never from https
// to http, and uses the application's TLS context, direct. Decoding is the caller's.
//
// Threads: main thread.

#include "app/transport/download_request.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QUrl>

#include <optional>

class BrandLogoDownload {
public:
    static DownloadRequest request(const QUrl& url);
    // The body of a 2xx answer within the limits; none for anything else (never throws).
    static QCoro::Task<std::optional<QByteArray>> fetch(DownloadRequest request);
};
