#include "app/shell/kit/app_toast.h"

#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/overlay_entry.h"

#include <QPointer>

namespace {
struct CurrentToast {
    QPointer<OverlayEntry> entry;
    QString key;
};

CurrentToast& slot()
{
    static CurrentToast current;
    return current;
}

void removeEntry(OverlayEntry* entry)
{
    if (!entry)
        return;
    if (AppOverlay* overlay = AppOverlay::of(entry))
        overlay->remove(entry);
    entry->hide();
    entry->deleteLater();
}

QRect toastPlacement(const QRect& area, QWidget* content)
{
    const bool wide = area.width() >= kDesktopBreakpoint;
    const int width = wide ? 380 : qMax(0, area.width() - 32);
    const int left = wide ? area.right() + 1 - 20 - width : area.left() + 16;
    const int bottomMargin = wide ? 20 : 88;
    const int height = content ? content->heightForWidth(width) : 64;
    return QRect(left, area.bottom() + 1 - bottomMargin - height, width, height);
}
} // namespace

OverlayEntry* currentToastEntry()
{
    return slot().entry;
}

void showAppToast(const QWidget* context, const QString& message, AppToastType type)
{
    if (!context)
        return;
    const QString key = QString::number(int(type)) + QLatin1Char('|') + message;
    CurrentToast& current = slot();
    if (current.entry && current.entry->isMounted() && current.key == key)
        return;
    AppOverlay* overlay = AppOverlay::of(context);
    // Without an overlay there is no window-level messenger to fall back to here: nothing shows.
    if (!overlay)
        return;

    OverlayEntry* previous = current.entry;
    current = {};
    removeEntry(previous);

    auto holder = std::make_shared<QPointer<OverlayEntry>>();
    auto* entry = new OverlayEntry(
        [message, type, holder](QWidget* parent) -> QWidget* {
            return new AppFeedbackToast(
                message, type,
                [holder] {
                    CurrentToast& now = slot();
                    if (now.entry != *holder || !*holder)
                        return;
                    OverlayEntry* mine = now.entry;
                    now = {};
                    removeEntry(mine);
                },
                parent);
        },
        toastPlacement);
    *holder = entry;
    entry->setObjectName(QStringLiteral("app_feedback_toast_entry"));
    current.entry = entry;
    current.key = key;
    overlay->insert(entry);
}

void showSuccessToast(const QWidget* context, const QString& message)
{
    showAppToast(context, message, AppToastType::success);
}

void showInfoToast(const QWidget* context, const QString& message)
{
    showAppToast(context, message, AppToastType::info);
}

void showWarningToast(const QWidget* context, const QString& message)
{
    showAppToast(context, message, AppToastType::warning);
}

void showErrorToast(const QWidget* context, const QString& message)
{
    if (!context)
        return;
    showAppToast(context, ensureTraceIdLine(message, traceIdLabel()), AppToastType::error);
}
