#pragma once

// Uptime, upload and download rate of the connection. As a card (two-column layout) it is
// always shown, with placeholders while not connected; as a bare row only while connected.

#include "app/presenters/home_inputs.h"

#include <QWidget>

class ThemedLabel;

class HomeConnectionMetrics : public QWidget {
    Q_OBJECT
public:
    HomeConnectionMetrics(bool card, bool connected, QWidget* parent = nullptr);

    void setSample(const LiveTrafficSample& sample);
    QString uptimeText() const;
    QString uploadText() const;
    QString downloadText() const;

private:
    bool m_connected;
    ThemedLabel* m_uptime;
    ThemedLabel* m_upload;
    ThemedLabel* m_download;
};
