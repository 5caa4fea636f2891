#pragma once

// The failures of outbound descriptions and of the node rewrites. Callers rely on the
// message texts, so message() carries exactly the text the core side and the logs expect.

#include "app/runtime/app_error.h"

// A description that cannot be built from the node's options (missing key, bad encoding).
class NodeFormatError : public AppError {
public:
    explicit NodeFormatError(const QString& message)
        : AppError(QStringLiteral("format_error"), message)
    {
    }
};

// An option holding a value of the wrong kind for the key that reads it.
class NodeTypeError : public AppError {
public:
    explicit NodeTypeError(const QString& message)
        : AppError(QStringLiteral("type_error"), message)
    {
    }
};

// Inputs that cannot form an outbound list (no usable description, an impossible chain).
class NodeStateError : public AppError {
public:
    explicit NodeStateError(const QString& message)
        : AppError(QStringLiteral("state_error"), message)
    {
    }
};

// A bad argument to a node rewrite; name() is the argument, value() the offending value.
class NodeArgumentError : public AppError {
public:
    NodeArgumentError(QString name, const QString& message, QString value)
        : AppError(QStringLiteral("argument_error"), message)
        , m_name(std::move(name))
        , m_value(std::move(value))
    {
    }
    const QString& name() const noexcept { return m_name; }
    const QString& value() const noexcept { return m_value; }

private:
    QString m_name;
    QString m_value;
};
