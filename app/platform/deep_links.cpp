#include "app/platform/deep_links.h"

#include <QUrl>

DeepLinks& DeepLinks::instance()
{
    static DeepLinks links;
    return links;
}

bool DeepLinks::isAppLink(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(QLatin1String("brammoric"), Qt::CaseInsensitive) == 0;
}

void DeepLinks::deliver(const QString& link)
{
    if (!isAppLink(link))
        return;
    m_pending.append(link);
    Q_EMIT linkReceived(link);
}

QStringList DeepLinks::takePending()
{
    return std::exchange(m_pending, {});
}
