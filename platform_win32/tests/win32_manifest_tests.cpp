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

TEST(Win32Manifest, TheIconGroupHoldsSixSizesOf32BitsInUsEnglish)
{
    HRSRC group = ::FindResourceExW(nullptr, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(101), 0x409); // RT_GROUP_ICON, en-US
    ASSERT_NE(group, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(nullptr, group)));
    const DWORD size = ::SizeofResource(nullptr, group);
    ASSERT_GE(size, 6u);
    const auto word = [bytes](std::size_t at) { return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8)); };
    ASSERT_EQ(word(2), 1u); // icons
    ASSERT_EQ(word(4), 6u);
    ASSERT_EQ(size, 6u + 6u * 14u);
    std::vector<unsigned> sizes;
    for (unsigned i = 0; i < 6; ++i) {
        const std::size_t entry = 6 + 14 * i;
        sizes.push_back(bytes[entry] == 0 ? 256u : bytes[entry]);
        EXPECT_EQ(bytes[entry], bytes[entry + 1]) << "square";
        EXPECT_EQ(word(entry + 6), 32u) << "bits of the " << sizes.back() << " px image";
        // The image itself, by the identifier the group names.
        HRSRC image = ::FindResourceW(nullptr, MAKEINTRESOURCEW(word(entry + 12)), MAKEINTRESOURCEW(3)); // RT_ICON
        ASSERT_NE(image, nullptr);
        const auto* pixels = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(nullptr, image)));
        if (sizes.back() < 256) {
            // A 32-bit bitmap whose alpha is not all clear.
            ASSERT_EQ(pixels[0], 40u);
            const std::size_t count = std::size_t(sizes.back()) * sizes.back();
            bool drawn = false;
            for (std::size_t p = 0; p < count && !drawn; ++p)
                drawn = pixels[40 + 4 * p + 3] != 0;
            EXPECT_TRUE(drawn) << sizes.back() << " px image is blank";
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels) + 1, 3), "PNG");
        }
    }
    EXPECT_EQ(sizes, (std::vector<unsigned> { 16, 32, 48, 64, 128, 256 }));
    HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, 48, 48, 0));
    EXPECT_NE(icon, nullptr);
    if (icon)
        ::DestroyIcon(icon);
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
