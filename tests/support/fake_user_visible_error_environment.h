#pragma once

// The neighbours of error presentation for tests: the transport's and the API facade's
// error types, backend origins, middleware nodes, the last middleware failure, a journal
// that records its lines, and fixed download hosts. Installs itself for its lifetime.

#include "app/shell/kit/user_visible_error_environment.h"

#include <QStringList>

#include <stdexcept>
#include <string>

class FakeEncryptedHttpException : public std::runtime_error {
public:
    FakeEncryptedHttpException(int code, const QString& message)
        : std::runtime_error(("EncryptedHttpException(" + std::to_string(code) + "): " + message.toStdString()))
        , code(code)
        , message(message)
    {
    }
    int code;
    QString message;
};

class FakeApiException : public std::runtime_error {
public:
    FakeApiException(int code, const QString& message)
        : std::runtime_error(message.toStdString())
        , code(code)
        , message(message)
    {
    }
    int code;
    QString message;
};

class FakeRecaptchaFailure : public std::runtime_error {
public:
    explicit FakeRecaptchaFailure(const QString& message)
        : std::runtime_error("RecaptchaFailure")
        , message(message)
    {
    }
    QString message;
};

class FakeUserVisibleErrorEnvironment : public UserVisibleErrorEnvironment {
public:
    FakeUserVisibleErrorEnvironment() { setInstance(this); }
    ~FakeUserVisibleErrorEnvironment() override { setInstance(nullptr); }

    UserVisibleErrorFacts describe(const std::exception_ptr& error) const override
    {
        UserVisibleErrorFacts facts = UserVisibleErrorEnvironment::describe(error);
        try {
            std::rethrow_exception(error);
        } catch (const FakeEncryptedHttpException& e) {
            facts.kind = UserVisibleErrorKind::encryptedHttp;
            facts.message = e.message;
            facts.code = e.code;
        } catch (const FakeApiException& e) {
            facts.kind = UserVisibleErrorKind::api;
            facts.message = e.message;
            facts.code = e.code;
        } catch (const FakeRecaptchaFailure& e) {
            facts.kind = UserVisibleErrorKind::recaptcha;
            facts.message = e.message;
        } catch (...) {
        }
        return facts;
    }
    QStringList backendOrigins() const override { return origins; }
    QStringList middlewareNodeUrls() const override { return nodes; }
    std::optional<MiddlewareFailureRecord> lastMiddlewareFailure() const override { return failure; }
    void journalAppend(const QString& category, const QString& line) override { journal << category + QStringLiteral(" | ") + line; }
    QStringList allowedDownloadHosts() const override { return downloadHosts; }

    QStringList origins { QStringLiteral("https://legacy.backend.test"), QStringLiteral("https://edge1.backend.test/api") };
    QStringList nodes { QStringLiteral(" https://mw.node.test:8443 "), QStringLiteral("https://legacy.backend.test") };
    std::optional<MiddlewareFailureRecord> failure;
    QStringList journal;
    QStringList downloadHosts { QStringLiteral("dl.velmora.test") };
};
