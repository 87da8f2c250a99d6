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
//   streams <out> <err>
//                 reads its standard input to the end and reports it to
//                 GL_CHILD_REPORT ("stdin <length>:<bytes>"), then writes the
//                 line <out> to standard output and <err> to standard error
//   broken-pipe   writes to a pipe whose reading end it closed; exits with 0
//                 when the write fails (on Linux SIGPIPE ends it first unless
//                 it was started with that signal ignored)
//   lock <path> <timeout-ms> <ready> [<release>]
//                 takes the lock on <path> with the platform layer, exiting
//                 with 3 when that timed out and 4 on any other failure (the
//                 error on standard error); then creates the file <ready>,
//                 and, when <release> is given, lets go of the lock once that
//                 file exists; then waits until it is ended
//   remove <path> removes <path> with the platform layer's remove_tree, as the
//                 user it runs as (the tests start it as a normal user);
//                 exits with 0, or with 1 and the error on standard error
// Lengths are in bytes, so arguments with line breaks or tabs read back whole.
#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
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

[[noreturn]] void wait_forever() {
    for (;;) Sleep(1000);
}

void pause_briefly() { Sleep(20); }

int write_to_broken_pipe() {
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 0)) return 95;
    CloseHandle(reader);
    DWORD written = 0;
    return WriteFile(writer, "x", 1, &written, nullptr) ? 94 : 0;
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

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

void pause_briefly() { usleep(20000); }

int write_to_broken_pipe() {
    int fds[2];
    if (pipe(fds) != 0) return 95;
    close(fds[0]);
    return write(fds[1], "x", 1) < 0 && errno == EPIPE ? 0 : 94;
}
#endif

std::FILE* open_report() {
    std::string path;
    if (!variable("GL_CHILD_REPORT", path)) return nullptr;
#ifdef _WIN32
    return _wfopen(wide(path).c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

std::filesystem::path path_arg(const std::string& text) {
    return gl::platform::path_from_utf8(text).value_or(std::filesystem::path());
}

void put(std::FILE* out, const std::string& tag, const std::string& value) {
    std::string line = tag + " " + std::to_string(value.size()) + ":" + value + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
}

int report(const std::vector<std::string>& args) {
    std::FILE* out = open_report();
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

int streams(const std::string& out_line, const std::string& err_line) {
    std::string input;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, n);
    std::FILE* out = open_report();
    if (!out) return 92;
    put(out, "stdin", input);
    if (std::fclose(out) != 0) return 93;
    std::fprintf(stdout, "%s\n", out_line.c_str());
    std::fprintf(stderr, "%s\n", err_line.c_str());
    return std::fflush(stdout) == 0 && std::fflush(stderr) == 0 ? 0 : 96;
}

int hold_lock(const std::vector<std::string>& args) {
    if (args.size() < 5) return 2;
    auto lock = gl::platform::lock_file(path_arg(args[2]), std::atoi(args[3].c_str()));
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().message.c_str());
        return lock.error().kind == gl::platform::LockError::Kind::timed_out ? 3 : 4;
    }
#ifdef _WIN32
    std::FILE* ready = _wfopen(wide(args[4]).c_str(), L"wb");
#else
    std::FILE* ready = std::fopen(args[4].c_str(), "wb");
#endif
    if (!ready || std::fclose(ready) != 0) return 92;
    if (args.size() > 5) {
        std::error_code ec;
        while (!std::filesystem::exists(path_arg(args[5]), ec)) pause_briefly();
        *lock = gl::platform::FileLock();
    }
    wait_forever();
}

int remove(const std::string& path) {
    auto removed = gl::platform::remove_tree(path_arg(path));
    if (removed) return 0;
    std::fprintf(stderr, "%s\n", removed.error().c_str());
    return 1;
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
    if (mode == "streams" && args.size() > 3) return streams(args[2], args[3]);
    if (mode == "broken-pipe") return write_to_broken_pipe();
    if (mode == "lock") return hold_lock(args);
    if (mode == "remove" && args.size() > 2) return remove(args[2]);
    std::fprintf(stderr,
                 "usage: gearloft-platform-child report|exit <n>|wait|window|hidden-window|streams <out> <err>|"
                 "broken-pipe|lock <path> <timeout-ms> <ready> [<release>]|remove <path>\n");
    return 2;
}
