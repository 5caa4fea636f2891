#pragma once

#include "app/transport/http_format_error.h"

// The peer closed the connection before the response was complete. The facts say whether the
// closure hit a kept-alive connection the server had already dropped: a wait for a line or
// head delimiter, or a wait for a body that had received nothing yet.
class PeerClosedError : public HttpFormatError {
public:
    enum class Awaiting { delimiter, fixedLength };

    PeerClosedError(const QString& message, Awaiting awaiting, qsizetype received)
        : HttpFormatError(message)
        , m_awaiting(awaiting)
        , m_received(received)
    {
    }

    Awaiting awaiting() const { return m_awaiting; }
    // Bytes of the awaited part that had arrived when the peer closed.
    qsizetype received() const { return m_received; }

private:
    Awaiting m_awaiting;
    qsizetype m_received;
};
