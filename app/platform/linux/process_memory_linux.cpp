#include "app/platform/process_memory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace {

// statm holds pages: size resident shared text lib data dt.
class StatmProcessMemory final : public ProcessMemory {
public:
    std::optional<qint64> residentSetBytes() const override
    {
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
        if (fields.size() < 2)
            return std::nullopt;
        bool ok = false;
        const qint64 pages = fields.at(1).toLongLong(&ok);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (!ok || pages < 0 || pageSize <= 0)
            return std::nullopt;
        return pages * qint64(pageSize);
    }
};

} // namespace

ProcessMemory& ProcessMemory::system()
{
    static StatmProcessMemory memory;
    return memory;
}
