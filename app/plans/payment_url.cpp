#include "app/plans/payment_url.h"

#include "app/api/api_exception.h"
#include "app/transport/encrypted_http_errors.h"

std::optional<QUrl> safePaymentUrl(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 4096)
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        return std::nullopt;
    return url;
}

QString serviceErrorMessage(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.message().trimmed();
    } catch (const EncryptedHttpException& e) {
        return e.message().trimmed();
    } catch (...) {
        return QString();
    }
}
