#pragma once

// The conversation in view as a list model, oldest first. Only the chat session changes it,
// through the few operations below; the page's view reads it.
//
// Threads: main thread.

#include "app/support/cs_chat_message.h"

#include <QAbstractListModel>

class CsChatMessageModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        SeqRole = Qt::UserRole + 1,
        SenderRole, // the message's role: "user" or the support side's
        ContentTypeRole,
        TextRole,
        FailedRole,
        LocalImageRole,
        IsUserRole,
        IsImageRole,
    };

    explicit CsChatMessageModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<CsChatMessage>& messages() const { return m_messages; }
    const CsChatMessage& at(int row) const { return m_messages.at(row); }
    bool isEmpty() const { return m_messages.isEmpty(); }

    // Appends, then keeps only the newest `keep` (the first ones go).
    void appendTrimmed(const QList<CsChatMessage>& messages, int keep);
    // The whole list anew, the newest `keep` of it.
    void replaceTrimmed(const QList<CsChatMessage>& messages, int keep);
    // One message at the end, outside any trimming.
    void append(const CsChatMessage& message);
    void removeAt(int row);
    // Every message but the failed local ones.
    QList<CsChatMessage> delivered() const;

private:
    QList<CsChatMessage> m_messages;
};
