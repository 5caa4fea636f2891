#include "app/transport/http_response_reader.h"

#include "app/transport/http_format_error.h"
#include "app/transport/peer_closed_error.h"
#include "app/transport/socket_reader.h"

#include <QRegularExpression>

namespace {

bool connectionSaysClose(const QString& connection)
{
    if (connection == QLatin1String("close"))
        return true;
    for (const QString& part : connection.split(QLatin1Char(',')))
        if (part.trimmed() == QLatin1String("close"))
            return true;
    return false;
}

QCoro::Task<QByteArray> readChunked(std::shared_ptr<SocketReader> reader)
{
    QByteArray body;
    for (;;) {
        QByteArray line = co_await HttpResponseReader::readUntil(reader, QByteArrayLiteral("\r\n"), HttpResponseReader::chunkLineCap);
        line.chop(2);
        for (char c : line)
            if (static_cast<unsigned char>(c) > 127)
                throw HttpFormatError(QStringLiteral("Chunked encoding: size line is not ASCII"));
        const QString sizeText = QString::fromLatin1(line).section(QLatin1Char(';'), 0, 0).trimmed();
        if (sizeText.isEmpty())
            throw HttpFormatError(QStringLiteral("Chunked encoding: empty size line"));
        // Hex digits only: Qt would also read a sign or a "0x" prefix.
        static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]+$"));
        bool ok = false;
        const qlonglong size = sizeText.toLongLong(&ok, 16);
        if (!ok || size < 0 || !hexDigits.match(sizeText).hasMatch())
            throw HttpFormatError(QStringLiteral("Chunked encoding: bad chunk size \"%1\"").arg(sizeText));
        if (size == 0) {
            for (int i = 0; i < HttpResponseReader::maxTrailerLines; ++i) {
                const QByteArray trailer
                    = co_await HttpResponseReader::readUntil(reader, QByteArrayLiteral("\r\n"), HttpResponseReader::chunkLineCap);
                if (trailer == "\r\n")
                    co_return body;
            }
            throw HttpFormatError(QStringLiteral("Chunked encoding: more than %1 trailer lines").arg(HttpResponseReader::maxTrailerLines));
        }
        // Compared as room left, so that a huge announced size cannot wrap the sum past the cap.
        if (size > HttpResponseReader::bodyCap - body.size())
            throw HttpFormatError(QStringLiteral("Chunked body would exceed cap %1 (have %2, +%3 requested)")
                                      .arg(HttpResponseReader::bodyCap)
                                      .arg(body.size())
                                      .arg(size));
        body.append(co_await HttpResponseReader::readExactly(reader, static_cast<qsizetype>(size)));
        if (co_await HttpResponseReader::readExactly(reader, 2) != "\r\n")
            throw HttpFormatError(QStringLiteral("Chunked encoding: missing CRLF after chunk data"));
    }
}

QCoro::Task<QByteArray> readUntilClose(std::shared_ptr<SocketReader> reader)
{
    for (;;) {
        if (reader->buffer().size() > HttpResponseReader::bodyCap)
            throw HttpFormatError(QStringLiteral("Body exceeded %1 bytes (close-delimited)").arg(HttpResponseReader::bodyCap));
        if (reader->isClosed())
            co_return std::exchange(reader->buffer(), QByteArray());
        co_await reader->waitForData();
    }
}

} // namespace

QCoro::Task<QByteArray> HttpResponseReader::readUntil(std::shared_ptr<SocketReader> reader, QByteArray delimiter, qsizetype cap)
{
    qsizetype searchFrom = 0;
    for (;;) {
        QByteArray& buffer = reader->buffer();
        const qsizetype at = buffer.indexOf(delimiter, searchFrom);
        if (at >= 0) {
            if (at > cap)
                throw HttpFormatError(
                    QStringLiteral("HTTP response framing: readUntil delimiter found at %1 bytes which exceeds the %2-byte prefix cap")
                        .arg(at)
                        .arg(cap));
            const QByteArray taken = buffer.left(at + delimiter.size());
            buffer.remove(0, at + delimiter.size());
            co_return taken;
        }
        if (buffer.size() > cap)
            throw HttpFormatError(
                QStringLiteral("HTTP response framing: readUntil exceeded %1 bytes before delimiter (have %2); refusing to grow")
                    .arg(cap)
                    .arg(buffer.size()));
        if (reader->isClosed())
            throw PeerClosedError(QStringLiteral("HTTP response framing: socket closed before delimiter"),
                PeerClosedError::Awaiting::delimiter, buffer.size());
        searchFrom = std::max<qsizetype>(0, buffer.size() - delimiter.size() + 1);
        co_await reader->waitForData();
    }
}

QCoro::Task<QByteArray> HttpResponseReader::readExactly(std::shared_ptr<SocketReader> reader, qsizetype n)
{
    // Room for the whole length at once (callers keep n under the cap): growing a buffer
    // of megabytes step by step copies it each time, on the main thread.
    if (reader->buffer().size() < n)
        reader->buffer().reserve(n);
    while (reader->buffer().size() < n) {
        if (reader->isClosed())
            throw PeerClosedError(
                QStringLiteral("HTTP response framing: socket closed after %1/%2 bytes").arg(reader->buffer().size()).arg(n),
                PeerClosedError::Awaiting::fixedLength, reader->buffer().size());
        co_await reader->waitForData();
    }
    if (reader->buffer().size() == n) // the usual end of a body: hand the buffer over, no copy
        co_return std::exchange(reader->buffer(), QByteArray());
    const QByteArray taken = reader->buffer().left(n);
    reader->buffer().remove(0, n);
    co_return taken;
}

QCoro::Task<RawResponse> HttpResponseReader::read(std::shared_ptr<SocketReader> reader, bool headRequest)
{
    QByteArray headBytes = co_await readUntil(reader, QByteArrayLiteral("\r\n\r\n"), headCap);
    headBytes.chop(4);
    const QStringList lines = QString::fromLatin1(headBytes).split(QStringLiteral("\r\n"));
    if (lines.isEmpty() || (lines.size() == 1 && lines.first().isEmpty()))
        throw HttpFormatError(QStringLiteral("HTTP response missing status line"));

    static const QRegularExpression statusPattern(QStringLiteral("HTTP/(\\d+\\.?\\d*)\\s+(\\d+)"));
    const QRegularExpressionMatch match = statusPattern.match(lines.first());
    if (!match.hasMatch())
        throw HttpFormatError(QStringLiteral("Invalid HTTP status line: %1").arg(lines.first()));
    const QString version = match.captured(1);
    bool statusOk = false;
    const int status = match.captured(2).toInt(&statusOk);
    if (!statusOk)
        throw HttpFormatError(QStringLiteral("Invalid HTTP status line: %1").arg(lines.first()));

    RawResponse response;
    response.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (line.isEmpty() || colon <= 0)
            continue;
        response.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    const QString connection = response.headers.value(QStringLiteral("connection")).toLower();
    if (connectionSaysClose(connection))
        response.keepAlive = false;
    else if (!version.startsWith(QLatin1String("1.0")))
        response.keepAlive = true;
    else
        response.keepAlive = connection.contains(QLatin1String("keep-alive"));

    // The answer to a HEAD announces the body it would have had but carries none.
    if ((status >= 100 && status <= 199) || status == 204 || status == 304 || headRequest)
        co_return response;

    const bool chunked = response.headers.value(QStringLiteral("transfer-encoding")).toLower().contains(QLatin1String("chunked"));
    const bool hasLength = response.headers.contains(QStringLiteral("content-length"));
    if (chunked && hasLength)
        throw HttpFormatError(QStringLiteral("HTTP response has both Transfer-Encoding: chunked AND Content-Length — RFC 7230 §3.3.3 rule "
                                             "3 (possible smuggling); refusing to parse"));
    if (chunked) {
        response.body = co_await readChunked(reader);
        co_return response;
    }
    if (!hasLength) {
        response.body = co_await readUntilClose(reader);
        response.keepAlive = false;
        co_return response;
    }
    const QString lengthText = response.headers.value(QStringLiteral("content-length"));
    bool ok = false;
    const qlonglong length = lengthText.trimmed().toLongLong(&ok, 10);
    if (!ok || length < 0 || lengthText.trimmed().startsWith(QLatin1Char('+')))
        throw HttpFormatError(QStringLiteral("Invalid Content-Length: %1").arg(lengthText));
    if (length > bodyCap)
        throw HttpFormatError(QStringLiteral("Content-Length %1 exceeds cap %2").arg(length).arg(bodyCap));
    if (length > 0)
        response.body = co_await readExactly(reader, static_cast<qsizetype>(length));
    co_return response;
}
