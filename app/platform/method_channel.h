#pragma once

// Method channels between the runner and the application. Values cross only as encoded
// bytes through the messenger, as through a UI engine's messenger: each side decodes a
// copy of its own and shares no objects with the other.
//
// Threads: main thread only. Messages and replies are delivered on a later turn of the
// event loop, never inside send().

#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

// The answer to one method call.
struct MethodReply {
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    QVariant value; // Success
    QString code; // Error
    QString message; // Error
    QVariant details; // Error

    static MethodReply success(const QVariant& value = {}) { return { Kind::Success, value, {}, {}, {} }; }
    static MethodReply error(const QString& code, const QString& message, const QVariant& details = {})
    {
        return { Kind::Error, {}, code, message, details };
    }
    static MethodReply notImplemented() { return {}; }
};

// The standard method codec: a call is a method name and one argument value; a reply is
// a success value, an error (code, message, details) or empty, meaning not implemented.
// Integers keep their width (32 or 64 bits), doubles stay doubles.
class StandardMethodCodec {
public:
    static QByteArray encodeMethodCall(const QString& method, const QVariant& arguments);
    static std::optional<std::pair<QString, QVariant>> decodeMethodCall(const QByteArray& message);
    static QByteArray encodeReply(const MethodReply& reply);
    static MethodReply decodeReply(const QByteArray& reply);
};

// A channel answered with an error.
class PlatformChannelError : public AppError {
public:
    PlatformChannelError(const QString& code, const QString& message, QVariant details = {})
        : AppError(code, message)
        , m_details(std::move(details))
    {
    }
    const QVariant& details() const { return m_details; }

private:
    QVariant m_details;
};

// Nobody on the other side handles the method (or the channel).
class MissingPluginError : public AppError {
public:
    explicit MissingPluginError(const QString& what)
        : AppError(QStringLiteral("not_implemented"), QStringLiteral("No implementation found for ") + what)
    {
    }
};

class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(const QByteArray& reply)>;
    using Handler = std::function<void(const QByteArray& message, const Reply& reply)>;

    static BinaryMessenger& instance();

    // Binds handler to channel (replacing any other); an empty handler unbinds. The
    // handler is dropped when context is destroyed.
    void setHandler(const QString& channel, QObject* context, Handler handler);
    bool hasHandler(const QString& channel) const;

    // Delivers message to the channel's handler on a later turn of the event loop. Without
    // a handler the reply is empty (not implemented). onReply may be empty: one-way send.
    void send(const QString& channel, const QByteArray& message, Reply onReply = {});

private:
    struct Binding {
        QPointer<QObject> context;
        Handler handler;
    };
    QHash<QString, Binding> m_handlers;
};

class MethodChannel {
public:
    using CallHandler = std::function<MethodReply(const QString& method, const QVariant& arguments)>;

    explicit MethodChannel(QString name, BinaryMessenger& messenger = BinaryMessenger::instance());

    const QString& name() const { return m_name; }

    // The reply's value; fails with PlatformChannelError or MissingPluginError.
    Future<QVariant> invokeMethod(const QString& method, const QVariant& arguments = {}) const;
    // Sends without a reply handler: nobody waits and nothing is read back.
    void invokeMethodOneWay(const QString& method, const QVariant& arguments = {}) const;

    // Answers calls on this channel; an empty handler unbinds. A message that does not
    // decode as a method call is answered as not implemented.
    void setMethodCallHandler(QObject* context, CallHandler handler) const;

private:
    QString m_name;
    BinaryMessenger* m_messenger;
};
