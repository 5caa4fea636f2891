// The loader: libraries by full path only, system libraries from the system directory, and
// the search-path hardening that keeps the current directory out.

#include "platform_win32/library.h"
#include "platform_win32/tun_host.h"
#include "wine_test_support.h"

#include <windows.h>

namespace {

std::u16string besideTheExecutable(const std::u16string& name)
{
    const std::u16string exe = win32::executablePath();
    return exe.substr(0, exe.find_last_of(u'\\') + 1) + name;
}

} // namespace

TEST(Win32Library, ALibraryOpensByItsFullPathAndItsExportRuns)
{
    const win32::Library library = win32::Library::openPath(besideTheExecutable(VELMORA_TEST_LIBRARY_NAME));
    using Answer = int (*)();
    void* symbol = library.symbol("velmora_test_answer");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(reinterpret_cast<Answer>(reinterpret_cast<void (*)()>(symbol))(), 42);
    EXPECT_EQ(library.symbol("velmora_no_such_export"), nullptr);
    // Opening it again hands out the same loaded copy.
    EXPECT_EQ(win32::Library::openPath(besideTheExecutable(VELMORA_TEST_LIBRARY_NAME)).handle(), library.handle());
}

TEST(Win32Library, AMissingFileOrARelativePathIsRefused)
{
    try {
        win32::Library::openPath(besideTheExecutable(u"velmora_missing.dll"));
        FAIL() << "opened a missing library";
    } catch (const win32::LibraryOpenError& error) {
        EXPECT_EQ(error.code(), 126u); // ERROR_MOD_NOT_FOUND
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    try {
        win32::Library::openPath(VELMORA_TEST_LIBRARY_NAME);
        FAIL() << "opened a bare name";
    } catch (const win32::LibraryOpenError& error) {
        EXPECT_EQ(error.code(), 87u);
    }
}

TEST(Win32Library, SystemLibrariesComeFromTheSystemDirectory)
{
    const win32::Library wininet = win32::Library::openSystem(u"wininet.dll");
    EXPECT_NE(wininet.symbol("InternetSetOptionW"), nullptr);
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(wininet.handle()), path, MAX_PATH);
    wchar_t system[MAX_PATH];
    const UINT systemLength = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, systemLength);
    EXPECT_EQ(::CompareStringOrdinal(path, static_cast<int>(systemLength), system, static_cast<int>(systemLength), TRUE), CSTR_EQUAL);
    EXPECT_THROW(win32::Library::openSystem(u"velmora_not_a_system_library.dll"), win32::LibraryOpenError);
}

TEST(Win32Library, AfterHardeningTheCurrentDirectoryIsNotSearched)
{
    // A library planted in the current directory under a bare name.
    const std::u16string directory = win32::testing::makeScratchDirectory("planted");
    const std::u16string planted = directory + u"\\velmora_planted.dll";
    ASSERT_TRUE(::CopyFileW(reinterpret_cast<const wchar_t*>(besideTheExecutable(VELMORA_TEST_LIBRARY_NAME).c_str()),
        reinterpret_cast<const wchar_t*>(planted.c_str()), FALSE));
    ASSERT_TRUE(::SetCurrentDirectoryW(reinterpret_cast<const wchar_t*>(directory.c_str())));
    HMODULE before = ::LoadLibraryW(L"velmora_planted.dll");
    if (!before)
        GTEST_SKIP() << "this system does not search the current directory even before hardening";
    ::FreeLibrary(before);

    EXPECT_TRUE(win32::hardenDllSearchPath());
    EXPECT_EQ(::LoadLibraryW(L"velmora_planted.dll"), nullptr);
    // What the system directory holds still loads by name.
    HMODULE system = ::LoadLibraryW(L"wininet.dll");
    EXPECT_NE(system, nullptr);
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    ::SetCurrentDirectoryW(temp);
    ::DeleteFileW(reinterpret_cast<const wchar_t*>(planted.c_str()));
    win32::testing::removeTree(directory);
}
