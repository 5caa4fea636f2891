/*
 * Lays out a centred title, a wrapping body text and, if an action is given, a button, with object
 * names taken from the given keys.
 */
#include "app/auth/screens/unavailable_screen_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

UnavailableScreenView::UnavailableScreenView(const QString& key, const QString& title, const QString& body, const QString& actionKey,
    const QString& actionLabel, std::function<void()> action, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(key);
    auto* layout = new QVBoxLayout(this);
    // One part of the spare height goes above and two below: of 300 spare pixels about 100 and
    // 200, which keeps the text above the middle.
    layout->addStretch(1);
    auto* heading = new QLabel(title, this);
    heading->setObjectName(key + QStringLiteral("_title"));
    heading->setAlignment(Qt::AlignCenter);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    auto* text = new QLabel(body, this);
    text->setObjectName(key + QStringLiteral("_body"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    // An empty action leaves the button out, and then actionKey and actionLabel go unused.
    if (action) {
        auto* button = new QPushButton(actionLabel, this);
        button->setObjectName(actionKey);
        connect(button, &QPushButton::clicked, this, [action] { action(); });
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    layout->addStretch(2);
}
