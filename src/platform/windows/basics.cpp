// Error texts, text conversion, the user's folders and the running program.
#include "platform/platform.hpp"
#include "platform/common/shared.hpp"
#include "platform/windows/text.hpp"

#include <shlobj.h>

#include <vector>

namespace gl::platform {

namespace win {

// Converts text between UTF-8 and UTF-16, words system errors, and finds the running program, the
// profile folder and the data folder. widen and narrow carry the path and lower-case helpers: each
// calls the system once to measure and once to fill, and gives nullopt for malformed text instead
// of putting in replacement characters. Calls whose result length is unknown start with a fixed
// buffer and grow it until the answer fits. Error wording goes through os_error_text, which
// last_error_text feeds with the calling thread's last error.
std::optional<std::wstring> widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0 || text.size() > 0x7fffffff) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
    return out;
}

// The reverse of widen. A UTF-16 surrogate without its partner has no UTF-8 form, so such text
// gives nullopt. Empty text returns early because the system call rejects a length of zero, which
// would look like a failure.
std::optional<std::string> narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0 || text.size() > 0x7fffffff) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// Call it directly after the failed call: another system call in between may replace the thread's
// error code.
std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

std::optional<std::wstring> env_value(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        // A return of 0 means either an unset variable or an empty one, and only the error code
        // tells them apart. Clearing it first keeps an older code from being taken for this call's
        // answer.
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // On success n leaves out the terminating zero, so it is below the buffer size. A value of
        // 256 characters does not fit in 256: n comes back as 257, the buffer grows to that, and
        // the next round returns 256. The loop also covers a value that grows between two calls.
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating zero when the buffer was short
    }
}

}  // namespace win

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    // The system's messages end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    std::string message = win::narrow(text).value_or(std::string());
    if (message.empty()) message = "Unknown error";
    return detail::coded_error_text(message, code);
}

const char* system_name() { return "Windows"; }

const char* exe_suffix() { return ".exe"; }

std::optional<std::filesystem::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A path that was cut short returns the full buffer size, so only a smaller n is a whole
        // path. The buffer doubles from 260 to 520 and so on up to 33280, where a path that still
        // does not fit gives nullopt.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
        out = std::filesystem::path(path);
    // The caller frees the string whether the lookup succeeded or not; a null pointer is accepted.
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::filesystem::path data_base_dir() {
    // Without LOCALAPPDATA the data lives beside the program (a copy carried
    // on a stick keeps its data with it), not in the known folder.
    if (auto local = win::env_value(L"LOCALAPPDATA")) return std::filesystem::path(*local);
    if (auto exe = executable_path()) return exe->parent_path();
    return ".";
}

std::optional<std::filesystem::path> path_from_utf8(std::string_view text) {
    auto wide = win::widen(text);
    if (!wide) return std::nullopt;
    return std::filesystem::path(*wide);
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::uint32_t current_pid() { return GetCurrentProcessId(); }

std::optional<std::string> utf8_lower(std::string_view text) {
    auto wide = win::widen(text);
    if (!wide) return std::nullopt;
    // The system maps one UTF-16 unit to one; the two rules where lower case
    // is longer or depends on what follows are applied around it: İ becomes
    // i + combining dot above, and a capital sigma not followed by a letter
    // becomes the final form.
    std::wstring in;
    in.reserve(wide->size());
    for (size_t i = 0; i < wide->size(); ++i) {
        wchar_t c = (*wide)[i];
        if (c == 0x0130) {
            in += L"i\u0307";
        } else if (c == 0x03A3) {
            // Only the next UTF-16 unit is looked at, and the end of the text counts as no letter.
            // In ΣΑΣ the first sigma becomes σ and the last ς. Both are lower case already, so the
            // mapping below leaves them alone.
            bool letter_follows = i + 1 < wide->size() && IsCharAlphaW((*wide)[i + 1]);
            in.push_back(letter_follows ? wchar_t(0x03C3) : wchar_t(0x03C2));
        } else {
            in.push_back(c);
        }
    }
    // The mapping call fails on a length of zero, so empty text is answered here.
    if (in.empty()) return std::string();
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), nullptr, 0,
                          nullptr, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                  nullptr, 0);
    return win::narrow(out);
}

}  // namespace gl::platform
