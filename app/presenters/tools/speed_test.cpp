#include "app/presenters/tools/speed_test.h"

#include "app/transport/download_stream.h"

SpeedTest::SpeedTest(Dependencies deps)
    : m_deps(std::move(deps))
{
}

SpeedTest::Profile SpeedTest::profileOf(Mode mode)
{
    using std::chrono::seconds;
    switch (mode) {
    case Mode::quick:
        return { 8'000'000, seconds(5), seconds(10) };
    case Mode::standard:
        break;
    case Mode::accurate:
        return { 40'000'000, seconds(20), seconds(30) };
    }
    return { 18'000'000, seconds(10), seconds(16) };
}

QString SpeedTest::requestUrl(const QString& source, const Profile& profile)
{
    QString url = source;
    return url.replace(QStringLiteral("{bytes}"), QString::number(profile.bytes));
}

QCoro::Task<SpeedTest::Outcome> SpeedTest::run(Mode mode, QStringList sources, std::function<bool()> stopRequested)
{
    const Profile profile = profileOf(mode);
    // The route is chosen once for the whole test.
    std::function<int()> proxyPort;
    if (m_deps.connected && m_deps.connected())
        proxyPort = m_deps.proxyPort ? m_deps.proxyPort : std::function<int()>([] { return 21081; });
    Outcome outcome;
    for (const QString& source : sources) {
        const QString url = requestUrl(source, profile);
        try {
            QCoro::Task<Result> attempt = download(url, profile, stopRequested, proxyPort);
            outcome.result = co_await std::move(attempt);
            co_return outcome;
        } catch (...) {
            outcome.failures.append({ url, std::current_exception() });
        }
    }
    co_return outcome;
}

QCoro::Task<SpeedTest::Result> SpeedTest::download(
    QString url, Profile profile, std::function<bool()> stopRequested, std::function<int()> proxyPort)
{
    Clock& clock = *m_deps.clock;
    DownloadRequest request;
    request.url = QUrl(url);
    request.headers = { { "user-agent", "Mozilla/5.0 Tarnwell/2.1" }, { "accept", "*/*" } };
    request.connectTimeout = kConnectLimit;
    request.headTimeout = profile.responseLimit;
    request.idleTimeout = kIdleLimit;
    // The body is counted, never kept, so it has no cap; the reading stops at the window, and
    // a source that stalls then cannot hold the test past this.
    request.timeout = kConnectLimit + profile.responseLimit + profile.window + kIdleLimit;
    request.redirects = DownloadRedirects::noDowngrade;
    if (proxyPort)
        request.httpProxyPort = quint16(proxyPort());
    request.clock = &clock;
    DownloadStream get(std::move(request));
    QCoro::Task<DownloadHead> opening = get.open();
    const int status = (co_await std::move(opening)).status;
    if (status != 200 && status != 206)
        throw SpeedTestError(SpeedTestError::kStatus, QStringLiteral("Speed test request failed: ") + QString::number(status), status);

    // Set-up and the wait for the head are not measured.
    const Duration started = clock.monotonicNow();
    qint64 bytes = 0;
    while (true) {
        QCoro::Task<std::optional<QByteArray>> reading = get.nextChunk();
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk)
            break;
        if (stopRequested && stopRequested())
            break;
        bytes += chunk->size();
        if (clock.monotonicNow() - started >= profile.window)
            break;
    }
    const Duration measured = clock.monotonicNow() - started;
    get.close();
    if (measured < Duration(1) || bytes == 0)
        throw SpeedTestError(SpeedTestError::kInsufficientData, QStringLiteral("Insufficient data for speed test"));
    Result result;
    result.source = url;
    result.bytes = bytes;
    result.seconds = double(measured.count()) / 1000.0;
    result.megabitsPerSecond = double(bytes) * 8.0 / result.seconds / 1'000'000.0;
    co_return result;
}
