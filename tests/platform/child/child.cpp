// The child program of the platform tests. The first argument is the mode:
//   report ...    writes what it received to the file named by
//                 GL_CHILD_REPORT and exits with 0: one line per argument
//                 after the mode ("arg <length>:<bytes>"), its working folder
//                 ("cwd ..."), and each variable named in GL_CHILD_PROBE
//                 (comma-separated) as "env NAME <length>:<bytes>" or
//                 "unset NAME"
//   exit <n>      exits with code n
//   wait          waits until it is ended
//   window        shows a top-level window and exits with 7 once it is closed
//                 (Windows; elsewhere it waits like "wait")
//   hidden-window the same with a window that is never shown
// Lengths are in bytes, so arguments with line breaks or tabs read back whole.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* text, int size = -1) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    if (size < 0 && !out.empty()) out.pop_back();  // the terminating zero
    return out;
}

std::wstring wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    if (!out.empty()) out.pop_back();
    return out;
}

// The arguments as the system's own parser splits the command line, so the
// report shows exactly what a Windows program receives.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8(list[i]));
    LocalFree(list);
    return out;
}

std::string working_folder() {
    wchar_t buf[32768];
    DWORD n = GetCurrentDirectoryW(32768, buf);
    return utf8(buf, static_cast<int>(n));
}

bool variable(const std::string& name, std::string& value) {
    std::wstring w = wide(name);
    wchar_t buf[32768];
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(w.c_str(), buf, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value = utf8(buf, static_cast<int>(n));
    return true;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int run_window(bool shown) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"GearloftPlatformChild";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(wc.lpszClassName, L"platform child", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                              nullptr, wc.hInstance, nullptr);
    if (!hwnd) return 90;
    if (shown) ShowWindow(hwnd, SW_SHOWNORMAL);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

void wait_forever() {
    for (;;) Sleep(1000);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string working_folder() {
    std::vector<char> buf(65536);
    return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

bool variable(const std::string& name, std::string& value) {
    const char* v = std::getenv(name.c_str());
    if (!v) return false;
    value = v;
    return true;
}

int run_window(bool) {
    for (;;) pause();
}

void wait_forever() {
    for (;;) pause();
}
#endif

void put(std::FILE* out, const std::string& tag, const std::string& value) {
    std::string line = tag + " " + std::to_string(value.size()) + ":" + value + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
}

int report(const std::vector<std::string>& args) {
    std::string path;
    if (!variable("GL_CHILD_REPORT", path)) return 91;
#ifdef _WIN32
    std::FILE* out = _wfopen(wide(path).c_str(), L"wb");
#else
    std::FILE* out = std::fopen(path.c_str(), "wb");
#endif
    if (!out) return 92;
    for (size_t i = 2; i < args.size(); ++i) put(out, "arg", args[i]);
    put(out, "cwd", working_folder());
    std::string probe;
    if (variable("GL_CHILD_PROBE", probe)) {
        size_t start = 0;
        while (start <= probe.size()) {
            size_t end = probe.find(',', start);
            if (end == std::string::npos) end = probe.size();
            std::string name = probe.substr(start, end - start);
            std::string value;
            if (!name.empty()) {
                if (variable(name, value)) put(out, "env " + name, value);
                else std::fprintf(out, "unset %s\n", name.c_str());
            }
            start = end + 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 93;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = arguments(argc, argv);
    std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "report") return report(args);
    if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
    if (mode == "wait") wait_forever();
    if (mode == "window") return run_window(true);
    if (mode == "hidden-window") return run_window(false);
    std::fprintf(stderr, "usage: gearloft-platform-child report|exit <n>|wait|window|hidden-window\n");
    return 2;
}
