#pragma once

// Local time fixed to Asia/Shanghai (UTC+8, no daylight saving time) for a test's lifetime,
// so that stored local date-times and UTC always differ; the previous zone comes back after.

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

class ShanghaiTimeZone {
public:
    ShanghaiTimeZone()
        : m_hadZone(qEnvironmentVariableIsSet("TZ"))
        , m_previous(qgetenv("TZ"))
    {
        qputenv("TZ", QByteArrayLiteral("Asia/Shanghai"));
        tzset();
    }
    ~ShanghaiTimeZone()
    {
        if (m_hadZone)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }
    ShanghaiTimeZone(const ShanghaiTimeZone&) = delete;
    ShanghaiTimeZone& operator=(const ShanghaiTimeZone&) = delete;

private:
    bool m_hadZone;
    QByteArray m_previous;
};
