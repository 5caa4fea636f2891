#pragma once

// One input's text, shared by every field that shows it (the login and register password
// fields show the same text), so texts survive mode switches.

#include <QObject>
#include <QString>

class QLineEdit;

class TextController : public QObject {
    Q_OBJECT
public:
    explicit TextController(QObject* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    // Keeps field and this text in step from now on.
    void bind(QLineEdit* field);

Q_SIGNALS:
    // Emitted synchronously on every change, from a field or from setText().
    void textChanged(const QString& text);

private:
    QString m_text;
};
