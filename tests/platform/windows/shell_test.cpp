// Opening a folder and a link through the shell: the test points the
// associations at the reporting child for its duration and puts them back,
// so nothing but the child is started.
#include "../helpers.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace gl::test {
namespace {

// HKLM\Software\Classes\<class>\shell\open replaced by a command that starts
// the child; the original tree is copied aside and restored.
struct Association {
    // Both paths are relative to HKEY_LOCAL_MACHINE. For the class "https", `open` is
    // Software\Classes\https\shell\open.
    std::wstring open;
    std::wstring backup;
    // Set only once the child's command is written; the test skips itself when it is false.
    bool ok = false;
    // The order matters: the old tree is copied before it is deleted, and without a backup key the
    // constructor returns before changing the association.
    explicit Association(const std::wstring& cls) {
        open = L"Software\\Classes\\" + cls + L"\\shell\\open";
        backup = L"Software\\GearloftTestBackup\\" + cls;
        HKEY saved = nullptr, original = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, backup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &saved,
                            nullptr) != ERROR_SUCCESS)
            return;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, open.c_str(), 0, KEY_READ, &original) == ERROR_SUCCESS) {
            RegCopyTreeW(original, nullptr, saved);
            RegCloseKey(original);
        }
        RegCloseKey(saved);
        // The whole tree goes, not just the command's text, since other values or subkeys left
        // under it could send the shell to another handler.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, open.c_str());
        HKEY command = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (open + L"\\command").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &command, nullptr) != ERROR_SUCCESS)
            return;
        // The shell puts the target in place of %1. The quotes keep a program path or target with
        // spaces in one piece.
        const std::wstring line = L"\"" + child_program().native() + L"\" report \"%1\"";
        ok = RegSetValueExW(command, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                            static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(command);
    }
    ~Association() {
        // The test's command goes first, because copying a tree merges into what is there and
        // would leave additions behind.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, open.c_str());
        HKEY saved = nullptr, restored = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, backup.c_str(), 0, KEY_READ, &saved) != ERROR_SUCCESS) return;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, open.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &restored,
                            nullptr) == ERROR_SUCCESS) {
            RegCopyTreeW(saved, nullptr, restored);
            RegCloseKey(restored);
        }
        RegCloseKey(saved);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, backup.c_str());
    }
};

TEST(PlatformWindows, ShellOpensFoldersAndLinksWithOneArgument) {
    TempFolder dir;
    // A folder may be opened through either the Folder or the Directory class, so both are
    // redirected.
    Association https(L"https"), folder(L"Folder"), directory(L"Directory");
    if (!https.ok || !folder.ok || !directory.ok)
        GTEST_SKIP() << "the shell's associations cannot be changed here (HKLM is not writable)";
    fs::create_directory(dir / "Fold är with spaces");
    const fs::path report = dir / "report.txt";
    EnvOverride to(std::string("GL_CHILD_REPORT"), text_of(report));
    const std::string targets[] = {
        "https://example.com/path?q=a&b=c",
        text_of(dir / "Fold är with spaces"),
    };
    for (const auto& target : targets) {
        // A report left by the previous target would end the wait at once.
        fs::remove(report);
        auto r = platform::open_with_desktop(target);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::optional<ChildReport> seen;
        // The file can exist before the child has finished it, so the wait goes on until a report
        // can be read and its `cwd` is filled.
        ASSERT_TRUE(eventually([&] {
            seen = fs::exists(report) ? read_report(report) : std::nullopt;
            return seen && !seen->cwd.empty();
        })) << target;
        // Comparing the whole list also proves the count: a path split at its spaces would give
        // several entries.
        EXPECT_EQ(seen->args, std::vector<std::string>{target});
    }
    // Nothing exists at this path, so the call itself must fail, with Windows error 2, file not
    // found.
    auto missing = platform::open_with_desktop(text_of(dir / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
}

}  // namespace
}  // namespace gl::test
