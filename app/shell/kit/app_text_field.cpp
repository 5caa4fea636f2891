#include "app/shell/kit/app_text_field.h"

#include "app/shell/theme/app_fonts.h"

AppTextField::AppTextField(QWidget *parent) : QLineEdit(parent)
{
    setFrame(false);
    setFont(appFont(16));
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setAttribute(Qt::WA_MacShowFocusRect, false);
}

void AppTextField::setObscure(bool obscure)
{
    setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    // The style's own mask character differs between styles; the form always shows "•".
    setStyleSheet(obscure ? QStringLiteral("QLineEdit { lineedit-password-character: 8226; background: transparent; }")
                          : QStringLiteral("QLineEdit { background: transparent; }"));
    // No input-method completion for secrets (the closest Qt has to turning smart
    // punctuation off).
    setInputMethodHints(obscure ? (Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData)
                                : Qt::ImhNoAutoUppercase);
}

QString AppTextField::displayedText() const
{
    return displayText();
}
