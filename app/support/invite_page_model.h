#pragma once

// The invite page's state and operations: the figures from the session cache (fetched again
// only when the cached record is older than ten minutes), their refresh through
// "invite.info", and generating a new code through "invite.generate" where the operator's
// panel supports it. The page shows what this reports and calls these operations; a model
// destroyed with its page drops every result that arrives later.
//
// Threads: main thread. changed() is emitted synchronously whenever a field changes.

#include "app/runtime/json.h"
#include "app/support/invite_info.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

class SessionCache;

class InvitePageModel : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        // QueryClient.query: the reply's data object, or the request's failure.
        std::function<QCoro::Task<Json>(QString op, Json params)> query;
        SessionCache* cache = nullptr;
        // The invite domain of the applied configuration, once it passed the caller's checks.
        std::function<std::optional<QString>()> inviteBaseUrl;
        std::function<PanelType()> panelType;
        // The error view's text for a failed load without a cached record.
        std::function<QString(std::exception_ptr)> loadErrorText;
        std::function<void(const QString&)> console;
    };

    explicit InvitePageModel(Dependencies deps, QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    bool generating() const { return m_generating; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    qint64 inviteCount() const { return m_figures.inviteCount; }
    double commission() const { return m_figures.commission; }
    const QString& inviteCode() const { return m_figures.code; }
    const QString& inviteLink() const { return m_link; }
    bool supportsGeneration() const;

    QCoro::Task<void> loadInviteInfo();
    QCoro::Task<void> generateInviteCode();

signals:
    void changed();
    // After a generation: ok with the new figures shown, or its failure's text (empty when
    // the service answered no code).
    void generationFinished(bool ok, const QString& failure);

private:
    void applyInviteInfo(const Json& record);

    Dependencies m_deps;
    bool m_loading = true;
    bool m_generating = false;
    std::optional<QString> m_errorText;
    InviteFigures m_figures;
    QString m_link;
};
