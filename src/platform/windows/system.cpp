// Randomness, thread names, the shell's opener, the registry's uninstall
// records and file version resources.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

namespace gl::platform {

// Fills the buffer in pieces, because BCryptGenRandom takes its count as a ULONG while size_t can
// be wider: 2.5 GiB goes as 1 GiB, 1 GiB and 0.5 GiB. A size of zero succeeds without a call. On
// failure the pieces already written stay in the buffer, so the caller must not use its contents.
std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return std::unexpected(os_error_text(static_cast<int>(RtlNtStatusToDosError(status))));
        out += chunk;
        size -= chunk;
    }
    return {};
}

// A write to a closed pipe fails with ERROR_NO_DATA here; no signal to ignore.
void ignore_broken_pipe() {}

void set_thread_name(std::string_view name) {
    // SetThreadDescription came with Windows 10 (1607); older systems keep
    // their threads unnamed.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time and once only; a static import would keep the program from loading
    // where the function does not exist.
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    auto wide = win::widen(name);
    if (set && wide) set(GetCurrentThread(), wide->c_str());
}

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    auto wide = win::widen(target);
    if (!wide) return std::unexpected("Cannot open text that is not UTF-8: " + target);
    // Shell handlers may use COM on this thread.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC makes the call finish its work before returning, since this thread may end or run no
    // message loop afterwards. NO_UI leaves reporting an error to the caller.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide->c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL ok = ShellExecuteExW(&info);
    // Read before CoUninitialize, which may overwrite the thread's last error.
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    // S_FALSE (COM already initialised on this thread) also counts as success and needs its
    // matching call; a failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) return std::unexpected(os_error_text(static_cast<int>(err)));
    return {};
}

namespace {

// A value of type REG_SZ or REG_EXPAND_SZ (as written, not expanded), up to
// its first NUL; nothing for another type or text that is not UTF-16.
std::optional<std::string> string_value(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // Sizes are in bytes, and stored text need not end in NUL. For "abcd" with its NUL, size is
    // 10, so 6 characters are allocated; 10 bytes come back, giving 5 characters, cut to 4 at the
    // NUL. A value that outgrows the buffer between the two queries yields nothing.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(std::min<size_t>(got / sizeof(wchar_t), text.size()));
    if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return win::narrow(text);
}

// Appends to `out`, so several roots can share one list; a key that cannot be opened adds nothing.
void read_records(HKEY root, const wchar_t* path, std::vector<UninstallRecord>& out) {
    win::RegKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        wchar_t name[2048];
        // Set afresh for each key: the call takes the capacity here and replaces it with the
        // name's length, without the NUL.
        DWORD length = 2048;
        LONG rc = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || !win::narrow(std::wstring_view(name, length))) continue;
        win::RegKey record;
        if (RegOpenKeyExW(key.get(), name, 0, KEY_READ, record.out()) != ERROR_SUCCESS) continue;
        auto display_name = string_value(record.get(), L"DisplayName");
        // A record without a display name is left out, while a missing location or icon is kept as
        // an empty optional.
        if (!display_name || display_name->empty()) continue;
        out.push_back({*display_name, string_value(record.get(), L"InstallLocation"),
                       string_value(record.get(), L"DisplayIcon")});
    }
}

}  // namespace

std::vector<UninstallRecord> uninstall_records() {
    std::vector<UninstallRecord> records;
    read_records(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", records);
    // The view 32-bit programs write to on 64-bit Windows. Records found in more than one place
    // are not merged.
    read_records(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", records);
    read_records(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", records);
    return records;
}

std::optional<std::string> file_version(const std::filesystem::path& path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
    // Will point into `block`, so it is valid only while that vector lives.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BDu)
        return std::nullopt;
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// Every program of the user's session reaches the desktop without help.
std::vector<std::string> gui_session_variables() { return {}; }

}  // namespace gl::platform
