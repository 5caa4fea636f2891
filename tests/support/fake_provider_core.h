#pragma once

// The core bindings as the service API client uses them. By default the three judges answer
// like the service's development core does for a well-formed "client-contract@1" and
// well-formed replies; tests script other answers, drop exports or point libraryPath at a real
// core library for the native transport calls.

#include "app/api/provider_core_access.h"

#include <QSet>
#include <QStringList>

#include <functional>

class FakeProviderCore final : public ProviderCoreAccess {
public:
    FakeProviderCore();

    QCoro::Task<bool> initialize() override;
    bool isInitialized() const override { return initialized; }
    std::optional<QString> libraryPath() const override { return initialized ? path : std::nullopt; }
    bool hasExport(const QString& name) const override { return initialized && exports.contains(name); }
    HttpHeaders clientCapabilityHeaders() override { return capabilityHeaders; }
    std::optional<Json> selectContract(const QString& contractJson, int mode, quint64 nowUnix) override;
    std::optional<Json> selectMutation(const QString& action, const QString& manifestJson) override;
    Json validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText) override;
    QCoro::Task<void> ensureResponseValidator() override;

    bool loadable = true;
    bool initialized = false;
    std::optional<QString> path;
    QSet<QString> exports;
    HttpHeaders capabilityHeaders;
    // Replace the default judges when set.
    std::function<std::optional<Json>(const QString&, int, quint64)> contractJudge;
    std::function<std::optional<Json>(const QString&, const QString&)> mutationJudge;
    std::function<Json(const QString&, bool, int, const QString&)> responseJudge;
    // What the judges were asked.
    QStringList contractInputs;
    QStringList mutationActions;
    QStringList validatedOperations;
};
