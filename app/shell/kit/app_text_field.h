#pragma once

// The single-line text input of every form; obscured fields show "•" for each character.
// By default it draws the theme's input look: a raised fill with a rounded outline that turns
// accent while focused, danger while in error, and fades while disabled. A field framed by
// its container (ThemedTextField) turns that off. Its text, hint and selection take the kit's
// input colours (input_look.h) in both themes.

#include <QLineEdit>
#include <QRgb>

class AppTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit AppTextField(QWidget* parent = nullptr);
    void setObscure(bool obscure);
    bool isObscure() const { return echoMode() == QLineEdit::Password; }
    // What the field shows for its text.
    QString displayedText() const;

    void setDecorated(bool decorated);
    bool isDecorated() const { return m_decorated; }
    void setError(bool error);
    bool hasError() const { return m_error; }
    // The outline as drawn now.
    QRgb outlineColor() const;
    double outlineWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Enter goes on to the dialog around the field (its accept action) unless the field acts
    // on Enter itself (returnPressed is connected): then the field keeps it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_decorated = true;
    bool m_error = false;
};
