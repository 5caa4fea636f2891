#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The DNS wire format the resolver speaks: one-question queries for A or AAAA records
// and the addresses in a reply.
class DnsMessage {
public:
    static constexpr quint16 typeA = 1;
    static constexpr quint16 typeAAAA = 28;
    static constexpr int maxLabelBytes = 63;
    static constexpr int maxNameBytes = 253;

    // The query bytes; none when the name cannot be put in a question (an empty label,
    // a label over 63 bytes or a name over 253 bytes).
    static std::optional<QByteArray> buildQuery(const QString& name, quint16 type, quint16 id);

    // The A and AAAA addresses of a reply with the expected identifier and no error, in
    // record order without duplicates; a malformed reply gives what was read before the fault.
    static QStringList parseAnswer(const QByteArray& datagram, quint16 expectedId);
};
