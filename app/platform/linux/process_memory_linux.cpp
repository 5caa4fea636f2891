#include "app/platform/process_memory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct Mapping {
    quintptr start = 0;
    quintptr end = 0;
    bool readOnlyFile = false;
};

Mapping parseMapping(const QByteArray& line)
{
    Mapping mapping;
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6)
        return mapping;
    const QList<QByteArray> range = fields.at(0).split('-');
    bool startOk = false;
    bool endOk = false;
    if (range.size() != 2)
        return mapping;
    mapping.start = range.at(0).toULongLong(&startOk, 16);
    mapping.end = range.at(1).toULongLong(&endOk, 16);
    const QByteArray& perms = fields.at(1);
    // Only the kernel's own paths start without "/" ([heap], [stack], [vdso]); inode 0 is no file.
    mapping.readOnlyFile = startOk && endOk && mapping.end > mapping.start && perms.size() == 4 && perms.at(0) == 'r' && perms.at(1) == '-'
        && fields.at(4) != "0" && fields.at(5).startsWith('/');
    return mapping;
}

// jemalloc's control entry, when the program runs on jemalloc (velmora does; tests and
// sanitizer builds run on glibc's malloc). Looked up, not linked: the logic stays free of it.
using MallctlFn = int (*)(const char* name, void* oldValue, size_t* oldLength, void* newValue, size_t newLength);

MallctlFn jemallocControl()
{
    static const MallctlFn control = reinterpret_cast<MallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

class LinuxProcessMemory final : public ProcessMemory {
public:
    // statm holds pages: size resident shared text lib data dt.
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

    bool releaseFreeHeap() override
    {
        // "arena.4096.purge": every arena's unused dirty pages at once (4096 names them all).
        if (const MallctlFn control = jemallocControl())
            return control("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0;
        return malloc_trim(0) == 1;
    }

    bool trimWorkingSet() override
    {
        const bool heapReleased = releaseFreeHeap();
        bool pagedOut = false;
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (maps.open(QIODevice::ReadOnly)) {
            // Read whole first: advising while reading would change the file under the reader.
            const QList<QByteArray> lines = maps.readAll().split('\n');
            for (const QByteArray& line : lines) {
                const Mapping mapping = parseMapping(line);
                // The kernel skips pages that other processes map too; PAGEOUT never drops data.
                if (mapping.readOnlyFile
                    && ::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_PAGEOUT) == 0)
                    pagedOut = true;
            }
        }
        return heapReleased || pagedOut;
    }
};

} // namespace

ProcessMemory& ProcessMemory::system()
{
    static LinuxProcessMemory memory;
    return memory;
}
