#pragma once
// Counts the top-level windows of a gearloft-platform-child process, shown
// or not. The system makes helper windows for a process (input methods)
// before its first window is complete: only the child's own window class
// says it is ready. Windows only.
#include <windows.h>

#include <string_view>
#include <utility>

namespace gl::test {

inline int child_windows_of(int pid) {
    std::pair<DWORD, int> search{static_cast<DWORD>(pid), 0};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* want = reinterpret_cast<std::pair<DWORD, int>*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            wchar_t cls[64] = {};
            GetClassNameW(hwnd, cls, 64);
            if (owner == want->first && std::wstring_view(cls) == L"GearloftPlatformChild") ++want->second;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
}

}  // namespace gl::test
