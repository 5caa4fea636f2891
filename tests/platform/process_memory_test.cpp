// The process's resident set reading and its working-set trim, against the real kernel.

#include "app/platform/process_memory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr qsizetype kFileBytes = 2 * 1024 * 1024;
constexpr qsizetype kPage = 4096;

// The Rss line of the mapping that starts at `start`, from /proc/self/smaps, in KiB; -1 when absent.
qint64 residentKiBOfMappingAt(const void* start)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray::number(quintptr(start), 16) + '-';
    bool inMapping = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        // A mapping's header starts with its range; its fields start with "Name:".
        const QByteArray first = line.left(line.indexOf(' '));
        if (first.contains('-') && !first.endsWith(':'))
            inMapping = line.startsWith(wanted);
        else if (inMapping && first == "Rss:")
            return line.mid(4).trimmed().split(' ').at(0).toLongLong();
    }
    return -1;
}

struct MappedFile {
    int fd = -1;
    char* ro = nullptr;
    char* rw = nullptr;
    ~MappedFile()
    {
        if (ro)
            ::munmap(ro, kFileBytes);
        if (rw)
            ::munmap(rw, kFileBytes);
        if (fd >= 0)
            ::close(fd);
    }
};

TEST(ProcessMemoryTest, ResidentSetSizeFollowsTouchedMemory)
{
    const std::optional<qint64> before = ProcessMemory::system().residentSetBytes();
    ASSERT_TRUE(before.has_value());
    EXPECT_GT(*before, 0);
    std::vector<char> block(64 * 1024 * 1024);
    std::memset(block.data(), 1, block.size());
    const std::optional<qint64> after = ProcessMemory::system().residentSetBytes();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after - *before, 48LL * 1024 * 1024);
    EXPECT_EQ(block[block.size() / 2], 1);
}

TEST(ProcessMemoryTest, TheTrimGivesBackReadOnlyFilePagesAndKeepsEveryByteOfData)
{
    // Beside the test binary rather than in /tmp, which may be a memory file system.
    QTemporaryDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/trim-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("pages"));
    QByteArray content(kFileBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i / kPage) % 26);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    MappedFile mapped;
    mapped.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mapped.fd, 0);
    ::fsync(mapped.fd);
    void* ro = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_PRIVATE, mapped.fd, 0);
    void* rw = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, mapped.fd, 0);
    ASSERT_NE(ro, MAP_FAILED);
    ASSERT_NE(rw, MAP_FAILED);
    mapped.ro = static_cast<char*>(ro);
    mapped.rw = static_cast<char*>(rw);
    // Every page of the writable copy becomes the process's own; the read-only one is only read.
    long sum = 0;
    for (qsizetype i = 0; i < kFileBytes; i += kPage) {
        sum += *static_cast<volatile char*>(mapped.ro + i);
        mapped.rw[i] = 'W';
    }
    std::vector<char> heap(4 * 1024 * 1024, 'h');
    EXPECT_GT(sum, 0);
    ASSERT_GE(residentKiBOfMappingAt(mapped.ro), 2048);
    ASSERT_GE(residentKiBOfMappingAt(mapped.rw), 2048);

    EXPECT_TRUE(ProcessMemory::system().trimWorkingSet());

    EXPECT_LE(residentKiBOfMappingAt(mapped.ro), 64) << "the read-only pages stay resident";
    EXPECT_GE(residentKiBOfMappingAt(mapped.rw), 2048) << "the written pages were let go";
    // Read back: the written copy and the heap unchanged, the read-only pages from the file.
    for (qsizetype i = 0; i < kFileBytes; i += kPage) {
        ASSERT_EQ(mapped.rw[i], 'W') << i;
        ASSERT_EQ(mapped.rw[i + 1], content[i + 1]) << i;
    }
    EXPECT_EQ(QByteArray(mapped.ro, kFileBytes), content);
    EXPECT_EQ(std::count(heap.cbegin(), heap.cend(), 'h'), qsizetype(heap.size()));
}

} // namespace
