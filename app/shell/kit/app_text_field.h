#pragma once

// The single-line text input of every form; obscured fields show "•" for each character.

#include <QLineEdit>

class AppTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit AppTextField(QWidget *parent = nullptr);
    void setObscure(bool obscure);
    bool isObscure() const { return echoMode() == QLineEdit::Password; }
    // What the field shows for its text.
    QString displayedText() const;
};
