// Detection from the registry's uninstall records, as Windows keeps them: the
// test writes its own records under HKCU (and under HKLM where it may, as in
// the test's wine prefix), with real executables beside, and removes them
// again.
#include "core/util.hpp"
#include "detect/detect.hpp"
#include "detect/pe_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

namespace gl::test {
namespace {

const std::wstring kNative = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::wstring kWow = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::wstring wide(const std::string& utf8) { return core::path_from_text(utf8).native(); }

// One uninstall record, deleted with its values when the test ends.
struct Record {
    HKEY root;
    std::wstring path;
    HKEY key = nullptr;
    Record(HKEY r, const std::wstring& place, const std::string& name) : root(r), path(place + wide(name)) {
        if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            key = nullptr;
    }
    ~Record() {
        if (!key) return;
        RegCloseKey(key);
        RegDeleteTreeW(root, path.c_str());
    }
    void set(const wchar_t* name, const std::string& utf8, DWORD type = REG_SZ) {
        const std::wstring text = wide(utf8);
        const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes), ERROR_SUCCESS);
    }
};

catalog::CatalogTool tool_named(const std::string& registry_name) {
    catalog::CatalogTool t;
    t.id = "fabricor";
    t.name = "Fabricor";
    t.version = "2.1.0";
    t.exe = "bin/Fabricor.exe";
    t.detect = catalog::Detect{{registry_name}, {}, {}};
    return t;
}

std::string text(const fs::path& p) { return core::path_text(p); }

// A record under HKCU names the folder, another only the icon: each finds
// its executable, with the version from its version resource.
TEST(DetectRegistry, UserRecordsFindTheExecutable) {
    const std::string tag = "GlDetect" + std::to_string(GetCurrentProcessId());
    TempDir apps;
    write_text(apps.path / core::path_from_text("Fäbricor Folder") / "Fabricor.exe", build_pe(PeSpec{true, true, {2, 1, 0, 7}}));
    write_text(apps / "icon" / "Fabricor.exe", "no version resource");

    Record by_folder(HKEY_CURRENT_USER, kNative, tag + "-folder");
    ASSERT_NE(by_folder.key, nullptr);
    by_folder.set(L"DisplayName", tag + " Folder Edition 2.1 (64-bit)");
    by_folder.set(L"InstallLocation", text(apps.path / core::path_from_text("Fäbricor Folder")));
    auto got = detect::detect_tool(tool_named(tag + " folder edition"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (detect::Detection{text(apps.path / core::path_from_text("Fäbricor Folder") / "Fabricor.exe"), "2.1.0.7", std::nullopt,
                                       "registry"}));

    Record by_icon(HKEY_CURRENT_USER, kNative, tag + "-icon");
    ASSERT_NE(by_icon.key, nullptr);
    by_icon.set(L"DisplayName", tag + " Icon Edition");
    by_icon.set(L"DisplayIcon", "\"" + text(apps / "icon" / "Fabricor.exe") + "\",0");
    got = detect::detect_tool(tool_named(tag + " icon edition"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (detect::Detection{text(apps / "icon" / "Fabricor.exe"), std::nullopt, std::nullopt, "registry"}));

    // A record whose places hold no such executable finds nothing.
    Record empty(HKEY_CURRENT_USER, kNative, tag + "-empty");
    empty.set(L"DisplayName", tag + " Empty Edition");
    empty.set(L"InstallLocation", text(apps / "nowhere"));
    EXPECT_EQ(detect::detect_tool(tool_named(tag + " empty edition")), std::nullopt);
}

// The places are read in order, HKLM, its 32-bit view, then HKCU: a copy the
// machine's record names wins over the user's. Wine lets a test write HKLM;
// where the system does not, the machine's places cannot be shown here.
TEST(DetectRegistry, MachineRecordsComeBeforeTheUsers) {
    const std::string tag = "GlOrder" + std::to_string(GetCurrentProcessId());
    TempDir apps;
    for (const char* where : {"machine", "wow", "user"})
        write_text(apps / where / "Fabricor.exe", build_pe(PeSpec{true, true, {1, 0, 0, 1}}));
    auto user = std::make_unique<Record>(HKEY_CURRENT_USER, kNative, tag);
    ASSERT_NE(user->key, nullptr);
    user->set(L"DisplayName", tag + " Fabricor");
    user->set(L"InstallLocation", text(apps / "user"));
    auto wow = std::make_unique<Record>(HKEY_LOCAL_MACHINE, kWow, tag);
    auto machine = std::make_unique<Record>(HKEY_LOCAL_MACHINE, kNative, tag);
    if (!wow->key || !machine->key) GTEST_SKIP() << "this user may not write HKEY_LOCAL_MACHINE";
    wow->set(L"DisplayName", tag + " Fabricor");
    wow->set(L"InstallLocation", text(apps / "wow"));
    machine->set(L"DisplayName", tag + " Fabricor");
    machine->set(L"InstallLocation", text(apps / "machine"));

    const auto tool = tool_named(tag + " fabricor");
    auto exe = [&] {
        auto got = detect::detect_tool(tool);
        return got && got->exe ? *got->exe : std::string("(nothing)");
    };
    EXPECT_EQ(exe(), text(apps / "machine" / "Fabricor.exe"));
    machine.reset();
    EXPECT_EQ(exe(), text(apps / "wow" / "Fabricor.exe"));
    wow.reset();
    EXPECT_EQ(exe(), text(apps / "user" / "Fabricor.exe"));
    user.reset();
    EXPECT_EQ(detect::detect_tool(tool), std::nullopt);
}

}  // namespace
}  // namespace gl::test
