/*
 * Holds one text and spreads a change from any bound field to the others through textChanged.
 */
#include "app/auth/screens/text_controller.h"

#include <QLineEdit>

TextController::TextController(QObject* parent)
    : QObject(parent)
{
}

void TextController::setText(const QString& text)
{
    // Ends the echo: a field updated by textChanged calls back here with the same text.
    if (text == m_text)
        return;
    m_text = text;
    Q_EMIT textChanged(m_text);
}

void TextController::bind(QLineEdit* field)
{
    field->setText(m_text);
    connect(field, &QLineEdit::textChanged, this, &TextController::setText);
    connect(this, &TextController::textChanged, field, [field](const QString& text) {
        if (field->text() != text)
            field->setText(text);
    });
}
