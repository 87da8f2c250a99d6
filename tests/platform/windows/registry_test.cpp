// Uninstall records read from the registry: the test writes its own records
// (under HKCU, and under both HKLM places where it may write there, as in the
// test's wine prefix) and removes them again.
#include "../helpers.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace gl::test {
namespace {

const wchar_t* const kNative = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t* const kWow = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// One record key, deleted with its values when the test ends.
struct RecordKey {
    HKEY root;
    std::wstring path;
    HKEY key = nullptr;
    RecordKey(HKEY r, std::wstring p) : root(r), path(std::move(p)) {
        if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            key = nullptr;
    }
    ~RecordKey() {
        if (!key) return;
        RegCloseKey(key);
        RegDeleteTreeW(root, path.c_str());
    }
    // Writes the value's bytes as given: with or without a terminating NUL.
    void set(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ, bool with_nul = true) {
        DWORD bytes = static_cast<DWORD>((text.size() + (with_nul ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes), ERROR_SUCCESS);
    }
    void set_number(const wchar_t* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
    }
};

std::wstring w(const std::string& utf8) { return u8(utf8).native(); }

TEST(PlatformWindows, UninstallRecordsFromTheThreePlacesInOrder) {
    const std::string tag = "Gearloft Test " + std::to_string(platform::current_pid());
    const std::wstring key = w("GearloftTest-" + std::to_string(platform::current_pid()));
    std::vector<std::unique_ptr<RecordKey>> keys;
    auto record = [&](HKEY root, const wchar_t* place, const std::wstring& suffix) -> RecordKey& {
        keys.push_back(std::make_unique<RecordKey>(root, place + key + suffix));
        return *keys.back();
    };

    // The user's records, in the order the registry lists their names.
    auto& a = record(HKEY_CURRENT_USER, kNative, L"-a");
    ASSERT_NE(a.key, nullptr);
    a.set(L"DisplayName", w(tag + " Fabricör ✓"));
    a.set(L"InstallLocation", L"\"C:\\Tools\\Fabricor\"");
    a.set(L"DisplayIcon", L"\"C:\\Tools\\Fabricor\\Fabricor.exe\",0");
    auto& b = record(HKEY_CURRENT_USER, kNative, L"-b");
    b.set(L"DisplayName", w(tag + " expandable"), REG_SZ, /*with_nul=*/false);
    b.set(L"InstallLocation", L"%LOCALAPPDATA%\\Liverant", REG_EXPAND_SZ);
    b.set_number(L"DisplayIcon", 7);  // not a string: absent
    auto& c = record(HKEY_CURRENT_USER, kNative, L"-c");
    c.set(L"InstallLocation", w("C:\\" + tag + " nameless"));  // no DisplayName: left out
    auto& d = record(HKEY_CURRENT_USER, kNative, L"-d");
    d.set(L"DisplayName", L"");  // empty: left out
    d.set(L"DisplayIcon", w("C:\\" + tag + " empty\\x.exe"));
    auto& e = record(HKEY_CURRENT_USER, kNative, L"-e");
    e.set(L"DisplayName", w(tag + " broken ") + L"\xD800");  // not valid UTF-16: left out
    auto& f = record(HKEY_CURRENT_USER, kNative, L"-f");
    f.set(L"DisplayName", w(tag + " cut") + std::wstring(L"\0 after the NUL", 15));

    // The machine's records come first, the 64-bit view before the 32-bit one.
    auto& machine = record(HKEY_LOCAL_MACHINE, kNative, L"-z");
    auto& wow = record(HKEY_LOCAL_MACHINE, kWow, L"-y");
    const bool machine_writable = machine.key && wow.key;
    if (machine_writable) {
        machine.set(L"DisplayName", w(tag + " machine"));
        wow.set(L"DisplayName", w(tag + " 32-bit"));
        wow.set(L"DisplayIcon", L"C:\\Program Files (x86)\\Old\\old.exe");
    }

    std::vector<platform::UninstallRecord> ours;
    for (auto& r : platform::uninstall_records())
        if (r.display_name.find(tag) != std::string::npos) ours.push_back(r);

    std::vector<platform::UninstallRecord> want;
    if (machine_writable) {
        want.push_back({tag + " machine", std::nullopt, std::nullopt});
        want.push_back({tag + " 32-bit", std::nullopt, "C:\\Program Files (x86)\\Old\\old.exe"});
    }
    want.push_back({tag + " Fabricör ✓", "\"C:\\Tools\\Fabricor\"", "\"C:\\Tools\\Fabricor\\Fabricor.exe\",0"});
    want.push_back({tag + " expandable", "%LOCALAPPDATA%\\Liverant", std::nullopt});
    want.push_back({tag + " cut", std::nullopt, std::nullopt});
    ASSERT_EQ(ours.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ours[i].display_name, want[i].display_name) << i;
        EXPECT_EQ(ours[i].install_location, want[i].install_location) << i;
        EXPECT_EQ(ours[i].display_icon, want[i].display_icon) << i;
    }
    if (!machine_writable) GTEST_SKIP() << "HKLM is not writable here: only the user's records were checked";
}

}  // namespace
}  // namespace gl::test
