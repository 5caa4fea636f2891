#pragma once

// The outcome of a lane batch swap: applied (with the count of swapped outbounds), error
// (with the code read from the core's error text), failed (with the core's negative code)
// or unsupported (no such export, or no library path).

#include <QString>
#include <QtGlobal>

class OutboundSwapResult {
public:
    enum class Kind { applied, error, failed, unsupported };

    static OutboundSwapResult applied(qint64 count) { return OutboundSwapResult(Kind::applied, count, {}); }
    static OutboundSwapResult error(QString code) { return OutboundSwapResult(Kind::error, 0, std::move(code)); }
    static OutboundSwapResult failed(qint64 code) { return OutboundSwapResult(Kind::failed, code, {}); }
    static OutboundSwapResult unsupported() { return OutboundSwapResult(Kind::unsupported, 0, {}); }

    Kind kind() const { return m_kind; }
    qint64 count() const { return m_kind == Kind::applied ? m_number : 0; } // applied
    qint64 code() const { return m_kind == Kind::failed ? m_number : 0; } // failed
    const QString& errorCode() const { return m_errorCode; } // error

    // "applied", "error", "failed" or "unsupported", as logs name the case.
    QString caseName() const;

    bool operator==(const OutboundSwapResult& other) const = default;

private:
    OutboundSwapResult(Kind kind, qint64 number, QString errorCode)
        : m_kind(kind)
        , m_number(number)
        , m_errorCode(std::move(errorCode))
    {
    }
    Kind m_kind;
    qint64 m_number;
    QString m_errorCode;
};
