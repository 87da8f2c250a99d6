// Gearloft's own resources in a program built with them (gearloft-mcp.exe):
// the version resource read back by the system's reader and the portable
// one, its strings, the manifest, and the console subsystem a bridge over
// standard streams needs.
#include "../helpers.hpp"
#include "platform/common/pe_version.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

namespace gl::test {
namespace {

// Checks the version resource, manifest and PE header of the bridge executable that sits in the
// test program's own folder. The first test compares the numeric file version, through two
// readers, with the launcher's version padded to four parts, then looks up single strings. The
// second maps the file for its manifest and reads its raw bytes for the subsystem. The tests share
// no state, and both need the bridge built beforehand.
fs::path bridge() { return platform::executable_path()->parent_path() / "gearloft-mcp.exe"; }

// The launcher's version as four numbers: "0.4.4" is 0.4.4.0.
std::string four_part(std::string version) {
    std::vector<std::string> parts;
    std::string number;
    // The added "." ends the last number, which would otherwise never reach parts. Any run of
    // non-digits separates, so "1.2.3-rc4" gives 1.2.3.4.
    for (char c : version + ".") {
        if (c >= '0' && c <= '9') {
            number.push_back(c);
        } else if (!number.empty()) {
            parts.push_back(number);
            number.clear();
        }
    }
    while (parts.size() < 4) parts.push_back("0");
    // Numbers past the fourth are dropped.
    return parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
}

// Gives nullopt when the file has no version resource or the one string table looked in lacks the
// name.
std::optional<std::wstring> version_string(const fs::path& file, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return std::nullopt;
    // value points into block, so the text is copied before block is freed.
    return std::wstring(value);
}

TEST(PlatformResources, BridgeCarriesTheLaunchersVersion) {
    const std::string want = four_part(GEARLOFT_VERSION_TEXT);
    EXPECT_EQ(platform::file_version(bridge()), want);
    EXPECT_EQ(platform::pe_file_version_of_file(bridge()), want);
    struct Case {
        const wchar_t* name;
        std::wstring value;
    };
    // ProductVersion is compared with the text as written, not padded to four parts. Widening it
    // char by char works for ASCII.
    const std::string product = GEARLOFT_VERSION_TEXT;
    const Case cases[] = {
        {L"CompanyName", L"Gearloft"},
        {L"ProductName", L"Gearloft"},
        {L"FileDescription", L"Gearloft MCP bridge"},
        {L"OriginalFilename", L"gearloft-mcp.exe"},
        {L"ProductVersion", std::wstring(product.begin(), product.end())},
    };
    for (const auto& c : cases) EXPECT_EQ(version_string(bridge(), c.name), c.value) << text_of(fs::path(c.name));
}

TEST(PlatformResources, BridgeHasTheManifestAndTheConsoleSubsystem) {
    HMODULE module = LoadLibraryExW(bridge().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const DWORD size = SizeofResource(module, found);
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    ASSERT_NE(data, nullptr);
    // Copied by size before FreeLibrary, because data points into the mapped module.
    const std::string manifest(data, size);
    FreeLibrary(module);
    for (const char* part : {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"", "PerMonitorV2", "true/pm",
                             "asInvoker"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;

    // The PE header's subsystem: the bridge talks over its standard streams.
    const std::string image = read_bytes(bridge());
    // The header offset occupies bytes 0x3C to 0x3F, so the image must reach past them.
    ASSERT_GT(image.size(), 0x40u);
    std::uint32_t pe = 0;
    std::memcpy(&pe, image.data() + 0x3C, 4);
    // The subsystem's two bytes end at pe + 94. With pe at 128 they are bytes 220 and 221.
    ASSERT_LT(pe + 24 + 70, image.size());
    std::uint16_t subsystem = 0;
    std::memcpy(&subsystem, image.data() + pe + 24 + 68, 2);  // after the signature and file header
    EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

}  // namespace
}  // namespace gl::test
