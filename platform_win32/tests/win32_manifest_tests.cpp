// The runner's resources, embedded in this test program exactly as in the runner: the
// manifest (per-monitor DPI awareness, UTF-8 code page) and the version block.

#include "wine_test_support.h"

#include <windows.h>

#include <string>

namespace {

std::u16string versionString(const std::vector<char>& block, const wchar_t* name)
{
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0)
        return {};
    return std::u16string(static_cast<const char16_t*>(value), length - 1);
}

std::vector<char> ownVersionBlock()
{
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    std::vector<char> block(size);
    if (size == 0 || !::GetFileVersionInfoW(path, 0, size, block.data()))
        block.clear();
    return block;
}

} // namespace

TEST(Win32Manifest, TheManifestIsEmbeddedAsResourceOne)
{
    HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(resource, nullptr);
    const DWORD size = ::SizeofResource(nullptr, resource);
    const char* text = static_cast<const char*>(::LockResource(::LoadResource(nullptr, resource)));
    const std::string manifest(text, size);
    for (const char* part : { "level=\"asInvoker\"", "uiAccess=\"false\"", ">true/pm<", ">PerMonitorV2, PerMonitor<", ">UTF-8<",
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}" })
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

TEST(Win32Manifest, TheProcessIsAwareOfEachMonitorsDpi)
{
    // shcore's view (Windows 8.1 on): the manifest made the process per-monitor aware.
    using GetProcessDpiAwarenessFn = HRESULT(WINAPI*)(HANDLE, int*);
    HMODULE shcore = ::LoadLibraryW(L"shcore.dll");
    ASSERT_NE(shcore, nullptr);
    const auto get
        = reinterpret_cast<GetProcessDpiAwarenessFn>(reinterpret_cast<void (*)()>(::GetProcAddress(shcore, "GetProcessDpiAwareness")));
    ASSERT_NE(get, nullptr);
    int awareness = -1;
    ASSERT_EQ(get(nullptr, &awareness), S_OK);
    EXPECT_EQ(awareness, 2); // PROCESS_PER_MONITOR_DPI_AWARE
}

TEST(Win32Manifest, TheAnsiCodePageIsUtf8)
{
    if (::GetACP() != CP_UTF8)
        SKIP_UNDER_WINE("the manifest's activeCodePage is not applied (ANSI code page " + std::to_string(::GetACP()) + ")");
    EXPECT_EQ(::GetACP(), 65001u);
}

TEST(Win32Manifest, TheVersionBlockNamesTheProgramAndItsVersion)
{
    const std::vector<char> block = ownVersionBlock();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileVersionLS, (40u << 16) | 767u);
    EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    EXPECT_EQ(versionString(block, L"FileVersion"), u"1.2.40+767");
    EXPECT_EQ(versionString(block, L"ProductVersion"), u"1.2.40+767");
    for (const wchar_t* name : { L"CompanyName", L"FileDescription", L"InternalName", L"ProductName" })
        EXPECT_EQ(versionString(block, name), u"velmora");
    DWORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    EXPECT_EQ(*translation, 0x04E40409u); // US English, code page 1252
}
