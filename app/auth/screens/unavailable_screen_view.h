#pragma once

// A plain page that stands where a screen of the client is not built yet, says so and offers
// the one action the gate hands it (sign out from the signed-in placeholder).

#include <QWidget>

#include <functional>

class UnavailableScreenView : public QWidget {
    Q_OBJECT
public:
    UnavailableScreenView(const QString& key, const QString& title, const QString& body, const QString& actionKey,
        const QString& actionLabel, std::function<void()> action, QWidget* parent = nullptr);
};
