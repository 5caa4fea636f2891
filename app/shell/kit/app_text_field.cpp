#include "app/shell/kit/app_text_field.h"

#include "app/shell/kit/input_look.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QKeyEvent>
#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>

AppTextField::AppTextField(QWidget* parent)
    : QLineEdit(parent)
{
    setFrame(false);
    setFont(appFont(16));
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The style's own mask character differs between styles; the form always shows "•".
    // The background is ours to draw (or the container's). Set once: the mask character is
    // read from the style only when the style changes.
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; background: transparent; }"));
    setObscure(false);
    setDecorated(true);
    // A style sheet stops the field from taking the window's palette: its text colours are set
    // here, or typed text is drawn in the style's default black on the dark theme.
    applyInputColors(this);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void AppTextField::setObscure(bool obscure)
{
    setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    // No input-method completion for secrets (the closest Qt has to turning smart
    // punctuation off).
    setInputMethodHints(
        obscure ? (Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData) : Qt::ImhNoAutoUppercase);
}

QString AppTextField::displayedText() const
{
    return displayText();
}

void AppTextField::setDecorated(bool decorated)
{
    m_decorated = decorated;
    // Content inset 16 horizontal, 14 vertical inside the outline.
    setTextMargins(decorated ? QMargins(16, 14, 16, 14) : QMargins());
    update();
}

void AppTextField::setError(bool error)
{
    if (error == m_error)
        return;
    m_error = error;
    update();
}

QRgb AppTextField::outlineColor() const
{
    const AppColors c = AppColors::of(this);
    if (!isEnabled())
        return colorAtPercent(c.border, 60);
    if (m_error)
        return c.danger;
    return hasFocus() ? c.accent : c.border;
}

double AppTextField::outlineWidth() const
{
    return isEnabled() && hasFocus() ? 1.5 : 1.0;
}

void AppTextField::keyPressEvent(QKeyEvent* event)
{
    QLineEdit::keyPressEvent(event);
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && isSignalConnected(QMetaMethod::fromSignal(&QLineEdit::returnPressed)))
        event->accept();
}

void AppTextField::paintEvent(QPaintEvent* event)
{
    if (m_decorated) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double width = outlineWidth();
        const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
        QPainterPath path;
        path.addRoundedRect(box, 12, 12);
        painter.fillPath(path, QColor::fromRgba(AppColors::of(this).surfaceRaised));
        painter.setPen(QPen(QColor::fromRgba(outlineColor()), width));
        painter.drawPath(path);
    }
    QLineEdit::paintEvent(event);
}
