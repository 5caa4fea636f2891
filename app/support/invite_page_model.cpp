/*
 * Runs the page's two requests as coroutines and reports their progress through signals.
 * loadInviteInfo shows a cached record at once and asks the service only when there is none or it
 * has expired. generateInviteCode clears the cached record and runs the same load, so new figures
 * arrive by the same path. After a co_await the QPointer is tested before any member is touched,
 * because the model may have been destroyed meanwhile.
 */
#include "app/support/invite_page_model.h"

#include "app/runtime/app_error.h"
#include "app/runtime/exception_message.h"
#include "app/storage/session_cache.h"

#include <QPointer>

InvitePageModel::InvitePageModel(Dependencies deps, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(deps))
{
}

bool InvitePageModel::supportsGeneration() const
{
    return m_deps.panelType() != PanelType::ssPanelMetron;
}

void InvitePageModel::applyInviteInfo(const Json& record)
{
    m_figures = InviteFigures::fromRecord(record);
    // The link is stored, not computed on reading, so a changed invite domain shows only after the
    // next record is applied.
    m_link = inviteLinkFor(m_deps.inviteBaseUrl(), m_figures.code);
}

QCoro::Task<void> InvitePageModel::loadInviteInfo()
{
    const QPointer<InvitePageModel> self(this);
    const std::shared_ptr<const Json> cached = m_deps.cache->inviteInfo();
    // With an expired record loading stays false during the refresh, so the old figures remain in
    // view while the request runs.
    if (cached) {
        applyInviteInfo(*cached);
        m_loading = false;
        emit changed();
        if (!m_deps.cache->inviteInfoExpired())
            co_return;
    } else {
        m_loading = true;
        m_errorText.reset();
        emit changed();
    }
    try {
        auto request = m_deps.query(QStringLiteral("invite.info"), Json::object());
        const Json reply = co_await std::move(request);
        if (!self)
            co_return;
        const Json record = normalizeInviteInfo(reply);
        m_deps.cache->putInviteInfo(record);
        applyInviteInfo(record);
    } catch (...) {
        if (!self)
            co_return;
        const std::exception_ptr error = std::current_exception();
        if (m_deps.console)
            m_deps.console(QStringLiteral("[InvitePageNew] Load error: ") + describeException(error));
        // With a cached record on show, a failed refresh is only logged and the figures stay.
        if (!cached)
            m_errorText = m_deps.loadErrorText(error);
    }
    m_loading = false;
    emit changed();
}

QCoro::Task<void> InvitePageModel::generateInviteCode()
{
    // m_generating also guards against re-entry: a second call during a running generation ends
    // without a signal.
    if (!supportsGeneration() || m_generating)
        co_return;
    const QPointer<InvitePageModel> self(this);
    m_generating = true;
    emit changed();
    bool ok = false;
    QString failure;
    try {
        auto request = m_deps.query(QStringLiteral("invite.generate"), Json::object());
        const Json reply = co_await std::move(request);
        if (!self)
            co_return;
        if (!generatedInviteCode(reply).isEmpty()) {
            // This must come before the reload; a record still fresh would make loadInviteInfo
            // return without asking for the new code.
            m_deps.cache->clearInviteInfo();
            auto reload = loadInviteInfo();
            co_await std::move(reload);
            if (!self)
                co_return;
            ok = true;
        }
    } catch (...) {
        if (!self)
            co_return;
        failure = exceptionMessage(std::current_exception(), QStringLiteral("error"));
    }
    // Reset before the signals, so a slot of generationFinished can start another generation.
    m_generating = false;
    emit changed();
    emit generationFinished(ok, failure);
}
