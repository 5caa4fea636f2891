#pragma once

// The service-paused notice: a full-window barrier that takes all input, with a card naming
// the engaged switch. It stays until its host removes it.

#include "app/presenters/kill_switch_source.h"

#include <QWidget>

class KillSwitchBanner : public QWidget {
    Q_OBJECT
public:
    KillSwitchBanner(const std::optional<KillSwitchInfo>& policy, bool chinese, bool coreUpdateHint, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_card;
};
