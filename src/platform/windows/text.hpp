#pragma once
// Helpers of the Windows layer: UTF-8 <-> UTF-16 at the edge, error texts,
// handles that close themselves. Internal to src/platform/windows.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace gl::platform::win {

// Strict conversions: invalid UTF-8, or UTF-16 with an unpaired surrogate,
// gives nothing rather than replacement characters.
std::optional<std::wstring> widen(std::string_view text);
std::optional<std::string> narrow(std::wstring_view text);

// os_error_text of GetLastError(), read at once.
std::string last_error_text();

// An environment variable as the system holds it; nothing when unset (an
// empty value is set).
std::optional<std::wstring> env_value(const wchar_t* name);

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (h) CloseHandle(h);
            h = other.h;
            other.h = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) CloseHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

struct RegKey {
    HKEY k = nullptr;
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (k) RegCloseKey(k);
    }
};

}  // namespace gl::platform::win
