// The journal's file layer against the real file and security calls: the private DACL, the
// refusals, the directory guard, the lock, and the write-read-rename sequence.

#include "platform_win32/journal_files.h"
#include "wine_test_support.h"

#include <windows.h>

#include <sddl.h>

#include <regex>

namespace {

using win32::JournalFiles;
using win32::testing::narrow;

const win32::Bytes kIntent { '{', '"', 'v', '"', ':', '1', '}' };

class Win32JournalFiles : public ::testing::Test {
protected:
    void SetUp() override { m_root = win32::testing::makeScratchDirectory("journal"); }
    void TearDown() override { win32::testing::removeTree(m_root); }

    std::u16string path(const std::u16string& relative) const { return m_root + u"\\" + relative; }

    static std::u16string daclOf(const std::u16string& target)
    {
        DWORD size = 0;
        const auto* name = reinterpret_cast<const wchar_t*>(target.c_str());
        ::GetFileSecurityW(name, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
        std::vector<std::uint8_t> descriptor(size);
        if (size == 0 || !::GetFileSecurityW(name, DACL_SECURITY_INFORMATION, descriptor.data(), size, &size))
            return {};
        wchar_t* text = nullptr;
        if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
            return {};
        std::u16string result(reinterpret_cast<const char16_t*>(text));
        ::LocalFree(text);
        return result;
    }

    // Who gets which right ("D:P(A;OICI;FA;;;SY)" and "D:(A;;FA;;;SY)" alike): wine drops the
    // protected flag, and a file's entries carry no inheritance.
    static std::u16string entriesOf(std::u16string dacl)
    {
        if (dacl.rfind(u"D:P", 0) == 0)
            dacl.erase(2, 1);
        for (std::size_t at = dacl.find(u"OICI"); at != std::u16string::npos; at = dacl.find(u"OICI"))
            dacl.erase(at, 4);
        return dacl;
    }

    static void writePlain(const std::u16string& file, const std::string& bytes)
    {
        HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(file.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(handle);
    }

    std::vector<std::string> entries(const std::u16string& directory) const
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAW entry;
        const std::u16string pattern = directory + u"\\*";
        HANDLE find = ::FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &entry);
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do {
            const std::string name = narrow(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (name != "." && name != "..")
                names.push_back(name);
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }

    template <typename F> static std::string failureOf(F action)
    {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    std::u16string m_root;
    JournalFiles m_files;
};

TEST_F(Win32JournalFiles, TheDirectoryIsCreatedWithThePrivateDacl)
{
    const std::u16string directory = path(u"zyn-rt\\transactional-egress");
    m_files.ensurePrivateDirectory(directory);
    const std::u16string sid = m_files.currentUserSid();
    EXPECT_EQ(narrow(sid).rfind("S-1-5-", 0), 0u) << narrow(sid);
    const std::u16string expected = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + u")";
    EXPECT_EQ(m_files.privateSecurityDescriptor(), expected);
    // A directory's entries are inherited by what is made inside it.
    const auto unprotected = [](std::u16string dacl) { return dacl.rfind(u"D:P", 0) == 0 ? dacl.erase(2, 1) : dacl; };
    EXPECT_EQ(unprotected(daclOf(directory)), unprotected(expected));
    EXPECT_EQ(unprotected(daclOf(path(u"zyn-rt"))), unprotected(expected));
    if (daclOf(directory).rfind(u"D:P", 0) != 0)
        SKIP_UNDER_WINE("the DACL's protected flag is not kept");
    EXPECT_EQ(daclOf(directory), expected);
}

TEST_F(Win32JournalFiles, AnExistingDirectoryGetsItsPrivateDaclBack)
{
    const std::u16string directory = path(u"open");
    ::CreateDirectoryW(reinterpret_cast<const wchar_t*>(directory.c_str()), nullptr);
    PSECURITY_DESCRIPTOR everyone = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
    ASSERT_TRUE(::SetFileSecurityW(reinterpret_cast<const wchar_t*>(directory.c_str()), DACL_SECURITY_INFORMATION, everyone));
    ::LocalFree(everyone);
    if (daclOf(directory).find(u"WD") == std::u16string::npos)
        GTEST_SKIP() << "wine: this file system keeps no security descriptor";
    m_files.ensurePrivateDirectory(directory);
    EXPECT_EQ(entriesOf(daclOf(directory)), entriesOf(m_files.privateSecurityDescriptor()));
}

TEST_F(Win32JournalFiles, AFileInThePathOrAMissingDriveIsRefused)
{
    writePlain(path(u"file"), "x");
    EXPECT_EQ(failureOf([&] { m_files.ensurePrivateDirectory(path(u"file\\journal")); }),
        "transactional egress path component is not a directory");
    EXPECT_EQ(failureOf([&] { m_files.ensurePrivateDirectory(u"Q:\\no\\such\\drive"); }),
        "transactional egress directory has no existing ancestor");
}

TEST_F(Win32JournalFiles, APathThroughAReparsePointIsRefused)
{
    const std::u16string target = path(u"target");
    std::u16string link = path(u"link");
    ::CreateDirectoryW(reinterpret_cast<const wchar_t*>(target.c_str()), nullptr);
    const auto isReparsePoint = [](const std::u16string& at) {
        const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(at.c_str()));
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    };
    const BOOL made = ::CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(link.c_str()),
        reinterpret_cast<const wchar_t*>(target.c_str()), SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if ((!made || !isReparsePoint(link)) && win32::runningUnderWine()) {
        // Wine's CreateSymbolicLinkW makes no reparse point, but wine shows a Unix symbolic
        // link as one: the session makes such a link to a directory for this case.
        wchar_t prepared[MAX_PATH] {};
        const DWORD length = ::GetEnvironmentVariableW(L"VELMORA_WINE_DIRECTORY_LINK", prepared, MAX_PATH);
        ASSERT_GT(length, 0u) << "the wine session names no directory link";
        link.assign(reinterpret_cast<const char16_t*>(prepared), length);
    }
    ASSERT_TRUE(isReparsePoint(link)) << narrow(link);
    EXPECT_EQ(failureOf([&] { m_files.ensurePrivateDirectory(link + u"\\journal"); }),
        "transactional egress directory chain contains a reparse point");
    EXPECT_EQ(failureOf([&] { m_files.protectJournalPath(link); }), "transactional egress path must not be a reparse point");
    const std::string guarded = failureOf([&] { m_files.openDirectoryGuard(link); });
    if (guarded == "no failure")
        SKIP_UNDER_WINE("a handle opened on a Unix link with FILE_FLAG_OPEN_REPARSE_POINT is the directory it points to");
    EXPECT_EQ(guarded, "transactional egress guarded component is not a plain directory");
}

TEST_F(Win32JournalFiles, TheGuardKeepsTheDirectoryFromBeingMoved)
{
    const std::u16string directory = path(u"guarded");
    const std::u16string moved = path(u"moved");
    m_files.ensurePrivateDirectory(directory);
    win32::DirectoryGuard guard = m_files.openDirectoryGuard(directory);
    EXPECT_GE(guard.size(), 3u); // the root, the ancestors, the directory
    const auto move = [](const std::u16string& from, const std::u16string& to) {
        return ::MoveFileExW(reinterpret_cast<const wchar_t*>(from.c_str()), reinterpret_cast<const wchar_t*>(to.c_str()), 0) != FALSE;
    };
    const bool directoryMoved = move(directory, moved);
    const bool parentMoved = move(m_root, m_root + u"-moved");
    // Put back whatever moved, so the fixture finds its tree.
    if (parentMoved)
        move(m_root + u"-moved", m_root);
    if (directoryMoved)
        move(moved, directory);
    EXPECT_FALSE(directoryMoved) << "the guarded directory was moved";
    EXPECT_FALSE(parentMoved) << "the guarded directory's parent was moved";
    guard.release();
    EXPECT_TRUE(move(directory, moved));
}

TEST_F(Win32JournalFiles, ASecondLockerWaitsAndGivesUpWithLockViolation)
{
    m_files.ensurePrivateDirectory(m_root);
    const std::u16string lockPath = path(u"transactional-egress-intent-v1.json.lock");
    win32::JournalLock held = m_files.acquireJournalLock(lockPath);
    JournalFiles other(JournalFiles::Limits { 3, std::chrono::milliseconds(1), 8, std::chrono::milliseconds(20) });
    try {
        other.acquireJournalLock(lockPath);
        FAIL() << "took a held lock";
    } catch (const win32::JournalFileSystemError& error) {
        EXPECT_STREQ(error.what(), "transactional egress lock acquisition failed");
        ASSERT_TRUE(error.os());
        EXPECT_EQ(error.os()->code(), 33u);
        EXPECT_STREQ(error.os()->what(), "LockFileEx failed");
    }
    held.release();
    win32::JournalLock taken = other.acquireJournalLock(lockPath);
    EXPECT_TRUE(taken.held());
    EXPECT_EQ(entriesOf(daclOf(lockPath)), entriesOf(m_files.privateSecurityDescriptor()));
}

TEST_F(Win32JournalFiles, ALockedSectionReleasesAfterAFailedAction)
{
    const std::u16string file = path(u"zyn-rt\\transactional-egress\\transactional-egress-intent-v1.json");
    EXPECT_EQ(m_files.runLockedJournalSection(file, [] { return 7; }), 7);
    EXPECT_EQ(
        failureOf([&] { m_files.runLockedJournalSection(file, [] { throw std::runtime_error("action failed"); }); }), "action failed");
    JournalFiles other(JournalFiles::Limits { 1, std::chrono::milliseconds(1), 8, std::chrono::milliseconds(20) });
    EXPECT_TRUE(other.acquireJournalLock(file + u".lock").held());
}

TEST_F(Win32JournalFiles, AReplaceWritesReadsBackAndLeavesNoTemporaryFile)
{
    m_files.ensurePrivateDirectory(m_root);
    const std::u16string file = path(u"transactional-egress-intent-v1.json");
    m_files.replaceJournalFile(file, kIntent, 65536, "egress intent installed-file mismatch");
    EXPECT_EQ(m_files.readJournalFile(file, 65536), std::optional<win32::Bytes>(kIntent));
    const win32::Bytes second { '{', '}' };
    m_files.replaceJournalFile(file, second, 65536, "egress intent installed-file mismatch");
    EXPECT_EQ(m_files.readJournalFile(file, 65536), std::optional<win32::Bytes>(second));
    EXPECT_EQ(entries(m_root), std::vector<std::string> { "transactional-egress-intent-v1.json" });
    EXPECT_EQ(entriesOf(daclOf(file)), entriesOf(m_files.privateSecurityDescriptor()));
}

TEST_F(Win32JournalFiles, ReadsRefuseEmptyAndOversizedFilesAndAnswerNoneForMissingOnes)
{
    EXPECT_EQ(m_files.readJournalFile(path(u"missing.json"), 4096), std::nullopt);
    writePlain(path(u"empty.json"), "");
    writePlain(path(u"large.json"), std::string(4097, 'x'));
    writePlain(path(u"fits.json"), std::string(4096, 'x'));
    EXPECT_EQ(failureOf([&] { m_files.readJournalFile(path(u"empty.json"), 4096); }), "invalid transactional egress file size");
    EXPECT_EQ(failureOf([&] { m_files.readJournalFile(path(u"large.json"), 4096); }), "invalid transactional egress file size");
    EXPECT_EQ(m_files.readJournalFile(path(u"fits.json"), 4096)->size(), 4096u);
    // An existing file that fails the read fails the replace before anything is moved.
    EXPECT_EQ(failureOf([&] { m_files.replaceJournalFile(path(u"empty.json"), kIntent, 4096, "mismatch"); }),
        "invalid transactional egress file size");
    EXPECT_EQ(entries(m_root), (std::vector<std::string> { "empty.json", "fits.json", "large.json" }));
}

TEST_F(Win32JournalFiles, ANewFileNeverOverwritesAndAnInstallWithoutReplaceKeepsTheTarget)
{
    writePlain(path(u"taken.tmp"), "x");
    try {
        m_files.writeNewJournalFile(path(u"taken.tmp"), kIntent);
        FAIL() << "overwrote a file";
    } catch (const win32::JournalFileSystemError& error) {
        EXPECT_STREQ(error.what(), "transactional egress file create-new failed");
        EXPECT_EQ(error.os()->code(), 80u); // ERROR_FILE_EXISTS
    }
    writePlain(path(u"target.json"), "old");
    m_files.writeNewJournalFile(path(u"new.tmp"), kIntent);
    try {
        m_files.installJournalFile(path(u"new.tmp"), path(u"target.json"), false);
        FAIL() << "replaced without the flag";
    } catch (const win32::JournalFileSystemError& error) {
        EXPECT_STREQ(error.what(), "durable egress intent rename failed");
        EXPECT_EQ(error.path(), std::optional<std::u16string>(path(u"target.json")));
        EXPECT_EQ(error.os()->code(), 183u); // ERROR_ALREADY_EXISTS: not retried
    }
    EXPECT_EQ(m_files.readJournalFile(path(u"target.json"), 100), std::optional<win32::Bytes>(win32::Bytes { 'o', 'l', 'd' }));
}

TEST_F(Win32JournalFiles, AClearRemovesTheFileAndItsRemovedCopy)
{
    const std::u16string file = path(u"transactional-egress-selected-node-v1.json");
    m_files.clearJournalFile(file);
    m_files.replaceJournalFile(file, kIntent, 4096, "selected-node installed-file mismatch");
    m_files.clearJournalFile(file);
    EXPECT_TRUE(entries(m_root).empty());
}

TEST_F(Win32JournalFiles, TemporaryNamesCarryTheProcessTimeAndSequence)
{
    const std::u16string file = path(u"transactional-egress-intent-v1.json");
    const std::string first = narrow(m_files.journalTempPath(file, u"tmp"));
    const std::string second = narrow(m_files.journalTempPath(file, u"cleared"));
    const std::string pid = std::to_string(::GetCurrentProcessId());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, std::regex(".*transactional-egress-intent-v1\\.json\\." + pid + "_(\\d{16})_1\\.tmp")));
    EXPECT_TRUE(std::regex_match(second, std::regex(".*transactional-egress-intent-v1\\.json\\." + pid + "_\\d{16}_2\\.cleared")));
    EXPECT_EQ(JournalFiles::parentDirectory(file), m_root);
    EXPECT_EQ(JournalFiles::parentDirectory(u"C:\\journal"), u"C:\\");
    EXPECT_EQ(JournalFiles::parentDirectory(u"C:\\"), u"C:\\");
}

} // namespace
