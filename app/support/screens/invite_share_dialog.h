#pragma once

// The invite link as a large QR code (error correction M) with a button that copies the link.
//
// Keys: "invite_share_dialog", "invite_qr_close_button", "invite_share_qr", "invite_copy_link_button".
//
// Threads: main thread.

#include <QString>

class QWidget;

namespace InviteShareDialog {
// Shows the dialog above context; nothing when there is no navigator above it.
void open(QWidget* context, const QString& inviteLink);
} // namespace InviteShareDialog
