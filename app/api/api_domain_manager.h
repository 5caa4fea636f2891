#pragma once

// The tenant's alternative API domains as probed nodes with one preferred domain. In this
// build's transport mode nothing fills it: it stays empty for the whole run, so that its
// readers (the TUN bypass, the core's control-plane fingerprint) get a well-defined empty
// answer. Main thread; changed() is never emitted while the list stays empty.

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

struct ApiDomainNode {
    QString domain;
};

class ApiDomainManager : public QObject {
    Q_OBJECT
public:
    static ApiDomainManager& instance();

    QList<ApiDomainNode> nodes() const { return m_nodes; }
    std::optional<QString> currentDomain() const { return m_sticky ? std::optional<QString>(m_sticky->domain) : std::nullopt; }
    int changeCounter() const { return m_changeCounter; }

signals:
    void changed(int changeCounter);

private:
    QList<ApiDomainNode> m_nodes;
    std::optional<ApiDomainNode> m_sticky;
    int m_changeCounter = 0;
};
