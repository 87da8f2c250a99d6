// The sample tool's front on Windows: a small window that WM_CLOSE (what the
// launcher sends to end a tool politely) closes, or none; Ctrl-C and
// Ctrl-Break end it either way.
#include "front.hpp"

#include <windows.h>

#include <string>

namespace gl::sample {

namespace {

DWORD g_main_thread = 0;
bool g_ignore_close = false;
std::wstring g_text;

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

BOOL WINAPI on_console_event(DWORD) {
    PostThreadMessageW(g_main_thread, WM_QUIT, 0, 0);
    return TRUE;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_CLOSE:
        if (!g_ignore_close) DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        DrawTextW(dc, g_text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

}  // namespace

void prepare_front(int&, char**&, const FrontOptions& o) {
    g_main_thread = GetCurrentThreadId();
    g_ignore_close = o.ignore_term;
    g_text = wide(o.text);
    // The thread's message queue exists before anyone may post to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void run_front(const FrontOptions& o) {
    MSG msg;
    if (!o.background) {
        WNDCLASSW kind{};
        kind.lpfnWndProc = window_proc;
        kind.hInstance = GetModuleHandleW(nullptr);
        kind.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        kind.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        kind.lpszClassName = L"GearloftSampleTool";
        RegisterClassW(&kind);
        HWND window = CreateWindowExW(0, kind.lpszClassName, wide(o.title).c_str(), WS_OVERLAPPEDWINDOW,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 320, 160, nullptr, nullptr, kind.hInstance, nullptr);
        if (window) ShowWindow(window, SW_SHOWNORMAL);
    }
    // A thread timer (no window) posts WM_TIMER to this loop.
    if (o.exit_after_ms >= 0) SetTimer(nullptr, 0, static_cast<UINT>(o.exit_after_ms), nullptr);

    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace gl::sample
