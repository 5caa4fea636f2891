#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QStringList>
#include <QUdpSocket>

#include <functional>
#include <memory>

// A loopback DNS server on one address: answers A queries with `a` and AAAA queries with
// `aaaa` (nothing when a list is empty), at once or when flushed. It can precede its
// answer with forgeries: one from another port of the same address and one with a
// wrong identifier, each naming `spoofed`.
class ScriptedDnsResponder : public QObject {
public:
    ScriptedDnsResponder(const QString& address, quint16 port);

    quint16 port() const { return m_socket.localAddress().isNull() ? 0 : m_socket.localPort(); }
    int queries() const { return m_queries; }
    const QList<QByteArray>& questions() const { return m_questions; }

    QStringList a;
    QStringList aaaa;
    bool hold = false;
    QString spoofed;
    // Answers for the nth query (from 0) instead of `a`; for ordering tests.
    std::function<QStringList(int n)> aFor;

    // Answers the held queries, newest first when reversed.
    void flush(bool newestFirst = false);

    static QByteArray answer(const QByteArray& query, const QStringList& addresses, quint16 type, quint16 id);

private:
    void onReadyRead();
    void respond(const QNetworkDatagram& query, int n);

    QUdpSocket m_socket;
    QUdpSocket m_otherPort;
    QList<QPair<QNetworkDatagram, int>> m_held;
    QList<QByteArray> m_questions;
    int m_queries = 0;
};
