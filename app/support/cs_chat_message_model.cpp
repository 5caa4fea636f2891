#include "app/support/cs_chat_message_model.h"

CsChatMessageModel::CsChatMessageModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

int CsChatMessageModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant CsChatMessageModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_messages.size())
        return {};
    const CsChatMessage& m = m_messages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return m.text.value_or(QString());
    case SeqRole:
        return m.seq;
    case SenderRole:
        return m.role;
    case ContentTypeRole:
        return m.contentType;
    case FailedRole:
        return m.failed;
    case LocalImageRole:
        return m.localImage ? QVariant(*m.localImage) : QVariant();
    case IsUserRole:
        return m.isUser();
    case IsImageRole:
        return m.isImage();
    default:
        return {};
    }
}

QHash<int, QByteArray> CsChatMessageModel::roleNames() const
{
    return { { SeqRole, "seq" }, { SenderRole, "role" }, { ContentTypeRole, "contentType" }, { TextRole, "text" }, { FailedRole, "failed" },
        { LocalImageRole, "localImage" }, { IsUserRole, "isUser" }, { IsImageRole, "isImage" } };
}

void CsChatMessageModel::appendTrimmed(const QList<CsChatMessage>& messages, int keep)
{
    // Rows arrive as inserts and leave from the top as removals, so a view animates only the new.
    const QList<CsChatMessage> added = messages.size() > keep ? messages.mid(messages.size() - keep) : messages;
    const qsizetype overflow = m_messages.size() + added.size() - keep;
    if (overflow > 0) {
        beginRemoveRows({}, 0, int(overflow) - 1);
        m_messages.remove(0, overflow);
        endRemoveRows();
    }
    if (added.isEmpty())
        return;
    const int first = int(m_messages.size());
    beginInsertRows({}, first, first + int(added.size()) - 1);
    m_messages.append(added);
    endInsertRows();
}

void CsChatMessageModel::replaceTrimmed(const QList<CsChatMessage>& messages, int keep)
{
    beginResetModel();
    m_messages = messages.size() > keep ? messages.mid(messages.size() - keep) : messages;
    endResetModel();
}

void CsChatMessageModel::append(const CsChatMessage& message)
{
    const int row = int(m_messages.size());
    beginInsertRows({}, row, row);
    m_messages.append(message);
    endInsertRows();
}

void CsChatMessageModel::removeAt(int row)
{
    if (row < 0 || row >= m_messages.size())
        return;
    beginRemoveRows({}, row, row);
    m_messages.removeAt(row);
    endRemoveRows();
}

QList<CsChatMessage> CsChatMessageModel::delivered() const
{
    QList<CsChatMessage> out;
    for (const CsChatMessage& m : m_messages)
        if (!m.failed)
            out.append(m);
    return out;
}
