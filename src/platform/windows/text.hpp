#pragma once
// Helpers of the Windows layer: UTF-8 <-> UTF-16 at the edge, error texts,
// handles that close themselves. Internal to src/platform/windows.
#include <windows.h>

#include "platform/common/owned.hpp"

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

// A kernel object's handle. Some calls answer INVALID_HANDLE_VALUE for none,
// others null: both are held as null.
struct Handle : OwnedValue<HANDLE, CloseHandle, nullptr> {
    Handle() = default;
    explicit Handle(HANDLE handle) : OwnedValue(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
};

using RegKey = OwnedValue<HKEY, RegCloseKey, nullptr>;

}  // namespace gl::platform::win
