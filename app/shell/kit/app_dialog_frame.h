#pragma once

// The kit's dialogs, shown as modal routes of the navigator above the pages:
// AppDialogFrame is the surface every dialog sits on (key "app_dialog_surface").

#include "app/runtime/future.h"
#include "app/shell/kit/rounded_box.h"

#include <QVariant>

class ModalRoute;

class AppDialogFrame : public RoundedBox {
    Q_OBJECT
public:
    explicit AppDialogFrame(QWidget* content, QWidget* parent = nullptr);
};

// Shows a dialog frame holding content over the navigator above context (insets 40 x 24).
// Returns the route; its closed() result completes the future. nullptr route when there is
// no navigator above context.
struct ShownDialog {
    ModalRoute* route = nullptr;
    Future<QVariant> result;
};
ShownDialog showAppDialog(const QWidget* context, QWidget* content, bool barrierDismissible = true);
