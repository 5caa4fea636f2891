/*
 * Answers DNS queries over UDP with hand-built packets. A readyRead signal drains the socket; each
 * query is numbered and recorded, then answered at once or parked until flush(). Both ways end in
 * respond(), which picks the address list and has answer() pack the packet. The work is driven by
 * signals, so the thread's event loop must run for queries to be seen.
 */
#include "tests/transport/scripted_dns_responder.h"

#include <algorithm>

ScriptedDnsResponder::ScriptedDnsResponder(const QString& address, quint16 port)
{
    m_socket.bind(QHostAddress(address), port);
    m_otherPort.bind(QHostAddress(address), 0);
    connect(&m_socket, &QUdpSocket::readyRead, this, &ScriptedDnsResponder::onReadyRead);
}

void ScriptedDnsResponder::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        const int n = m_queries++;
        m_questions.append(datagram.data());
        if (hold)
            m_held.append({ datagram, n });
        else
            respond(datagram, n);
    }
}

void ScriptedDnsResponder::flush(bool newestFirst)
{
    // Emptied before sending, so a later flush cannot answer the same query twice; the stored n
    // keeps aFor's answer tied to arrival order.
    auto held = std::exchange(m_held, {});
    if (newestFirst)
        std::reverse(held.begin(), held.end());
    for (const auto& [datagram, n] : held)
        respond(datagram, n);
}

void ScriptedDnsResponder::respond(const QNetworkDatagram& query, int n)
{
    const QByteArray q = query.data();
    if (q.size() < 12)
        return;
    const quint16 id = static_cast<quint16>((static_cast<quint8>(q[0]) << 8) | static_cast<quint8>(q[1]));
    // The type is the first half of the last four bytes, so the query must end with its question.
    const quint16 type = static_cast<quint16>((static_cast<quint8>(q[q.size() - 4]) << 8) | static_cast<quint8>(q[q.size() - 3]));
    const QStringList addresses = type == 1 ? (aFor ? aFor(n) : a) : aaaa;
    if (!spoofed.isEmpty()) {
        m_otherPort.writeDatagram(answer(q, { spoofed }, type, id), query.senderAddress(), query.senderPort());
        m_socket.writeDatagram(answer(q, { spoofed }, type, static_cast<quint16>(id + 1)), query.senderAddress(), query.senderPort());
    }
    m_socket.writeDatagram(answer(q, addresses, type, id), query.senderAddress(), query.senderPort());
}

QByteArray ScriptedDnsResponder::answer(const QByteArray& query, const QStringList& addresses, quint16 type, quint16 id)
{
    QByteArray out;
    auto u16 = [&out](int v) {
        out.append(static_cast<char>((v >> 8) & 0xff));
        out.append(static_cast<char>(v & 0xff));
    };
    u16(id);
    out.append('\x81').append('\x80');
    u16(1);
    // An empty list gives a count of 0 under a success code: the name exists but has no such
    // record.
    u16(static_cast<int>(addresses.size()));
    u16(0);
    u16(0);
    out.append(query.mid(12));
    for (const QString& text : addresses) {
        const QHostAddress address(text);
        // Compression pointer to offset 12, where the echoed question's name starts.
        out.append('\xC0').append('\x0C');
        u16(type);
        u16(1);
        out.append(QByteArray("\x00\x00\x00\x3c", 4));
        if (type == 1) {
            u16(4);
            const quint32 v4 = address.toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                out.append(static_cast<char>((v4 >> shift) & 0xff));
        } else {
            u16(16);
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            out.append(reinterpret_cast<const char*>(v6.c), 16);
        }
    }
    return out;
}
