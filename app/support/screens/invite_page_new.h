#pragma once

// The Invite tab: the invite statistics, the user's code with copy, QR-code and share actions,
// the button that asks for a new code where the operator's panel supports it, and the three
// steps of inviting. Its state and operations are the InvitePageModel's.
//
// Keys: "invite_loading", "invite_error_state" with "invite_retry_button", "invite_stats_cards",
// "invite_code_card", "invite_code", "invite_copy_button", "invite_qr_button",
// "invite_share_button", "invite_generate_button", "invite_generate_spinner",
// "invite_generate_unsupported", "invite_instructions".
//
// Threads: main thread.

#include "app/support/invite_page_model.h"

#include <QPointer>
#include <QWidget>

class QScrollArea;
class QStackedLayout;

class InvitePageNew : public QWidget {
    Q_OBJECT
public:
    // The process's query client, session cache and applied service configuration.
    static InvitePageModel::Dependencies productionDependencies(QWidget* page);
    // The configured invite domain when a browser may be sent there (https, not a local host).
    static std::optional<QString> checkedInviteDomain(const std::optional<QString>& configured);

    // Empty dependencies are taken from productionDependencies.
    explicit InvitePageNew(InvitePageModel::Dependencies deps = {}, QWidget* parent = nullptr);

    InvitePageModel* model() const { return m_model; }
    void loadInviteInfo();
    void shareInvite();
    void copyInviteCode();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showState();
    QWidget* buildContent(bool compact);
    QWidget* buildStatsRow(bool compact, QWidget* parent);
    QWidget* buildCodeCard(bool compact, QWidget* parent);
    QWidget* buildInstructions(bool compact, QWidget* parent);
    void generate();

    InvitePageModel* m_model;
    QStackedLayout* m_stack;
    QWidget* m_spinner;
    QPointer<QWidget> m_shown;
    bool m_builtCompact = false;
};
