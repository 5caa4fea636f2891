/*
 * Shows a centred message with a copy button below it. The owner passes the copy action once and
 * then calls setMessage() for each new text; the diagnostics are not stored here, so the copy
 * action has to obtain them itself.
 */
#include "app/auth/screens/auth_message_box.h"

#include "app/auth/screens/auth_text_button.h"
#include "app/shell/kit/themed_label.h"

#include <QVBoxLayout>

AuthMessageBox::AuthMessageBox(std::function<void()> onCopy, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("auth_message_box"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    m_text = new ThemedLabel({}, role::of(&AppColors::danger), 14, 400, this);
    m_text->setObjectName(QStringLiteral("auth_message_text"));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    // Service texts are shown as they are, never as markup.
    m_text->setTextFormat(Qt::PlainText);
    // Lets the user select the text with the mouse, even when the copy button is hidden.
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_copy = new AuthTextButton({}, std::move(onCopy), QStringLiteral("auth_copy_diagnostics_button"), this);
    column->addWidget(m_text);
    column->addWidget(m_copy, 0, Qt::AlignHCenter);
}

void AuthMessageBox::setMessage(const QString& message, const QString& diagnostics, const QString& copyLabel)
{
    m_text->setText(message);
    m_copy->setLabel(copyLabel);
    // Diagnostics of spaces or line breaks alone count as none, so the button is hidden.
    m_copy->setVisible(!diagnostics.trimmed().isEmpty());
}

QString AuthMessageBox::message() const
{
    return m_text->text();
}
