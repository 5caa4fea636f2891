#pragma once

// Qt values to the Windows layer's std values and back, for the adapters (and the bridge that
// runs the contract over the emulation).

#include "app/platform/windows_proxy_platform.h"
#include "platform_win32/proxy_api.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace win32::qt {

inline std::u16string toStd(const QString& text)
{
    return text.toStdU16String();
}
inline QString toQt(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}
inline std::optional<std::u16string> toStd(const std::optional<QString>& text)
{
    return text ? std::optional<std::u16string>(toStd(*text)) : std::nullopt;
}
inline std::optional<QString> toQt(const std::optional<std::u16string>& text)
{
    return text ? std::optional<QString>(toQt(*text)) : std::nullopt;
}
inline Bytes toStd(const QByteArray& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}
inline QByteArray toQt(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}
inline std::vector<std::u16string> toStd(const QStringList& list)
{
    std::vector<std::u16string> result;
    for (const QString& text : list)
        result.push_back(toStd(text));
    return result;
}
inline QStringList toQt(const std::vector<std::u16string>& list)
{
    QStringList result;
    for (const std::u16string& text : list)
        result << toQt(text);
    return result;
}

inline std::vector<PerConnectionOption> toStd(const QList<::PerConnectionOption>& options)
{
    std::vector<PerConnectionOption> result;
    for (const ::PerConnectionOption& option : options)
        result.push_back({ option.option, option.number, toStd(option.text) });
    return result;
}
inline QList<::PerConnectionOption> toQt(const std::vector<PerConnectionOption>& options)
{
    QList<::PerConnectionOption> result;
    for (const PerConnectionOption& option : options)
        result.push_back({ option.option, option.number, toQt(option.text) });
    return result;
}
inline std::vector<RasEntryNameRecord> toStd(const QList<::RasEntryNameRecord>& records)
{
    std::vector<RasEntryNameRecord> result;
    for (const ::RasEntryNameRecord& record : records)
        result.push_back({ record.size, toStd(record.name) });
    return result;
}
inline QList<::RasEntryNameRecord> toQt(const std::vector<RasEntryNameRecord>& records)
{
    QList<::RasEntryNameRecord> result;
    for (const RasEntryNameRecord& record : records)
        result.push_back({ record.size, toQt(record.name) });
    return result;
}

} // namespace win32::qt
