#include "app/platform/sanitized_environment.h"

QProcessEnvironment sanitizedEnvironment(const QMap<QString, QString>& extras)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extras.cbegin(); it != extras.cend(); ++it)
        environment.insert(it.key(), it.value());
    environment.remove(QString::fromLatin1(kCoredHmacSecretVariable));
    return environment;
}
