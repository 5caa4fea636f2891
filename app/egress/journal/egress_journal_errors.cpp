#include "app/egress/journal/egress_journal_errors.h"

QString EgressJournalFileSystemError::fullText() const
{
    QString text = message();
    if (m_path)
        text += QStringLiteral(", path = '%1'").arg(*m_path);
    if (m_osError)
        text += QStringLiteral(" (OS Error: %1, errno = %2)").arg(m_osError->message).arg(m_osError->code);
    return text;
}
