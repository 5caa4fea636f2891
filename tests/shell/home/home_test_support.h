#pragma once

// Small builders shared by the home screen tests.

#include "app/nodes/server_node.h"
#include "app/shell/l10n/locale_controller.h"
#include "tests/support/default_theme.h"

#include <QLocale>
#include <QTest>
#include <QWidget>

inline ServerNode ssNode(const QString& name, const QString& server = QStringLiteral("a.example"))
{
    return ServerNode::fromClashConfig(Json { { "name", name.toStdString() }, { "type", "ss" }, { "server", server.toStdString() },
        { "port", 8388 }, { "cipher", "aes-128-gcm" }, { "password", "pw" } });
}

inline ServerNode nodeWith(const QString& name, const QString& protocol, Json options = Json::object())
{
    return ServerNode(QStringLiteral("h.example"), name, 443, protocol, std::move(options));
}

inline ServerNode withLatency(
    ServerNode node, std::optional<qint64> ms, std::optional<bool> degraded = std::nullopt, bool targetSide = false)
{
    node.probe().latencyMs = ms;
    node.probe().probeDegraded = degraded;
    node.probe().probeTargetSideFailure = targetSide;
    return node;
}

inline void useLightTheme(bool light = true)
{
    useDefaultTheme(light);
}

inline void useEnglish()
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

template <typename T = QWidget> T* findKey(const QWidget* root, const QString& key)
{
    return root->findChild<T*>(key);
}

inline void tapWidget(QWidget* w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}
