#pragma once

// The toast view: an icon in the type's colour, the message, a button that copies the
// message's trace identifier (when it has one) and a dismiss button. It leaves after 6 s
// (error, warning) or 4 s (success, info), or 3 s after a copy, and animates in and out
// over 150 ms (not at all under reduced motion).

#include "app/runtime/clock.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/color_role.h"

#include <QWidget>

#include <functional>
#include <optional>

class ClockAnimation;
class IconView;
class QGraphicsOpacityEffect;
class RoundedBox;
class TapSurface;
class QLabel;

class AppFeedbackToast : public QWidget {
    Q_OBJECT
public:
    static Duration displayDuration(AppToastType type);
    static constexpr Duration kAfterCopy { 3000 };
    static constexpr Duration kAnimation { 150 };
    static constexpr int kMaxLines = 8;
    static ColorRole typeColor(AppToastType type);
    // text cut to at most maxLines lines of width, the last one ending in "…" when cut.
    static QString elideToLines(const QString& text, const QFont& font, int width, int maxLines);
    static char32_t typeIcon(AppToastType type);

    AppFeedbackToast(const QString& message, AppToastType type, std::function<void()> onDismissed, QWidget* parent = nullptr);
    ~AppFeedbackToast() override;

    const std::optional<QString>& traceId() const { return m_traceId; }
    bool isCopied() const { return m_copied; }
    bool isDismissing() const { return m_dismissing; }
    double shownFraction() const;

    void copyTraceId();
    void dismiss();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyAnimation();
    // Fits the message to the label width that a toast of this width leaves.
    void fitMessage(int toastWidth) const;
    void restartTimer(Duration after);

    QString m_message;
    AppToastType m_type;
    std::function<void()> m_onDismissed;
    std::optional<QString> m_traceId;
    RoundedBox* m_card;
    QLabel* m_text;
    mutable int m_fittedWidth = -1;
    QGraphicsOpacityEffect* m_effect;
    ClockAnimation* m_animation;
    IconView* m_copyIcon = nullptr;
    TapSurface* m_copyButton = nullptr;
    TimerHandle m_timer;
    bool m_dismissing = false;
    bool m_copied = false;
};
