#pragma once

// The in-memory trail of the last 50 events; a crash record carries it as text.
//
// Threads: main thread only.

#include "app/runtime/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

enum class BreadcrumbLevel { info, warning, error };

QString breadcrumbLevelName(BreadcrumbLevel level); // "info", "warning", "error"

struct Breadcrumb {
    QDateTime time;
    QString category;
    QString message;
    BreadcrumbLevel level = BreadcrumbLevel::info;

    // {"t": whole UTC seconds, "c", "m", "l" only when not info}
    Json toJson() const;
};

class Breadcrumbs {
public:
    static constexpr int kCapacity = 50;
    static constexpr int kFormatLimit = 2048;

    static Breadcrumbs& instance();

    void add(const QString& category, const QString& message, BreadcrumbLevel level = BreadcrumbLevel::info);
    void recordState(const QString& message) { add(QStringLiteral("state"), message); }
    void recordUserAction(const QString& message) { add(QStringLiteral("user_action"), message); }
    void recordNetwork(const QString& message) { add(QStringLiteral("network"), message); }
    void recordError(const QString& message) { add(QStringLiteral("error"), message, BreadcrumbLevel::error); }

    // "HH:mm:ss [category] message\n" per breadcrumb, oldest first, stopping before the
    // line that would pass 2048 characters.
    QString format() const;

    const QList<Breadcrumb>& items() const { return m_items; }

private:
    QList<Breadcrumb> m_items;
};
