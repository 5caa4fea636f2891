// GetSystemFirmwareTable's size protocol and the raw SMBIOS layout the UUID reader walks.

#include "platform_win32/firmware_tables.h"
#include "wine_test_support.h"

TEST(Win32FirmwareTables, TheRawSmbiosTableAnswersItsSizeThenItsBytes)
{
    const std::uint32_t size = win32::getSystemFirmwareTable(0x52534D42, 0, nullptr, 0);
    ASSERT_GT(size, 8u);
    // Too small a buffer gets the size again and nothing written.
    std::vector<std::uint8_t> small(4, 0xEE);
    EXPECT_EQ(win32::getSystemFirmwareTable(0x52534D42, 0, small.data(), 4), size);
    EXPECT_EQ(small, std::vector<std::uint8_t>(4, 0xEE));

    std::vector<std::uint8_t> table(size);
    ASSERT_EQ(win32::getSystemFirmwareTable(0x52534D42, 0, table.data(), size), size);
    const std::uint32_t length = table[4] | (table[5] << 8) | (table[6] << 16) | (std::uint32_t(table[7]) << 24);
    EXPECT_EQ(length + 8, size);
    EXPECT_GE(table[1], 2); // SMBIOS major version

    // The structure table walks to its end: type, formatted length, strings ending in two zeros.
    std::size_t position = 8;
    bool systemInformation = false;
    while (position + 4 <= size) {
        const std::uint8_t type = table[position];
        const std::uint8_t formatted = table[position + 1];
        ASSERT_GE(formatted, 4);
        if (type == 1 && formatted >= 25)
            systemInformation = true;
        if (type == 127)
            break;
        std::size_t next = position + formatted;
        while (next + 1 < size && !(table[next] == 0 && table[next + 1] == 0))
            ++next;
        position = next + 2;
    }
    EXPECT_TRUE(systemInformation) << "a type-1 structure with the UUID";
}

TEST(Win32FirmwareTables, AnUnknownProviderHasNoTable)
{
    EXPECT_EQ(win32::getSystemFirmwareTable(0x58585858, 0, nullptr, 0), 0u); // 'XXXX'
}
