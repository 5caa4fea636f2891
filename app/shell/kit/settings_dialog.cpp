#include "app/shell/kit/settings_dialog.h"

#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/modal_route.h"

SettingsDialog::SettingsDialog(QWidget* parent)
    : QWidget(parent)
{
}

Future<QVariant> SettingsDialog::show(const QWidget* context, SettingsDialog* dialog, int width)
{
    dialog->setFixedWidth(width);
    const ShownDialog shown = showAppDialog(context, dialog, true);
    if (!shown.route)
        return Future<QVariant>::ready(QVariant());
    dialog->m_route = shown.route;
    QObject::connect(shown.route, &ModalRoute::closed, dialog, [dialog] { dialog->m_closing = true; });
    return shown.result;
}

void SettingsDialog::finish(const QVariant& result)
{
    if (!m_route || m_closing || m_route->isClosed())
        return;
    m_closing = true;
    m_route->close(result);
}

QWidget* settingsDialogTitle(const QString& text, QWidget* parent)
{
    auto* title = new ThemedLabel(text, role::of(&AppColors::textPrimary), 18, 700, parent);
    title->setWordWrap(true);
    return title;
}
