/*
 * Sorts the login links out of those that arrive and hands each to the handler at once, or holds
 * the newest in m_pending until gateBecameReady; the handling state is kept beside this and is not
 * consulted when a link is passed on.
 */
#include "app/auth/login_link_intake.h"

#include "app/auth/login_link.h"
#include "app/platform/deep_links.h"

#include <QUrl>

LoginLinkIntake::LoginLinkIntake(Dependencies deps, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(deps))
{
    if (!m_deps.links)
        return;
    connect(m_deps.links, &DeepLinks::linkReceived, this, [this](const QString& link) {
        // Taken here, so that readInitialLoginLink does not see it a second time.
        m_deps.links->takePending();
        passOnLoginLink(link);
    });
}

void LoginLinkIntake::readInitialLoginLink()
{
    if (!m_deps.links)
        return;
    for (const QString& link : m_deps.links->takePending())
        passOnLoginLink(link);
}

void LoginLinkIntake::passOnLoginLink(const QString& link)
{
    if (link.size() > LoginLink::kMaxLength || !LoginLink::isLoginLink(QUrl(link, QUrl::StrictMode)))
        return;
    // Without a gateReady function the gate counts as ready.
    if (m_deps.gateReady && !m_deps.gateReady()) {
        m_pending = link; // a newer link replaces an older one
        return;
    }
    if (m_deps.handle)
        m_deps.handle(link);
}

void LoginLinkIntake::gateBecameReady()
{
    if (!m_pending)
        return;
    // Emptied before the handler runs, so a link that arrives during the call can wait in
    // m_pending without being wiped.
    const QString link = *std::exchange(m_pending, std::nullopt);
    if (m_deps.handle)
        m_deps.handle(link);
}

bool LoginLinkIntake::beginHandling()
{
    if (m_state == State::handling)
        return false;
    m_state = State::handling;
    return true;
}
