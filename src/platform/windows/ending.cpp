// Ending a tool's processes with the system's taskkill, its output captured,
// and showing folders with explorer: both from the system's own folders,
// never looked up on PATH.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace gl::platform {

namespace {

using win::Handle;

constexpr DWORD kTaskkillWaitMs = 60'000;
constexpr std::size_t kOutputKept = 64 * 1024;

std::optional<std::wstring> system_folder(bool windows_folder) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = windows_folder ? GetWindowsDirectoryW(buffer, MAX_PATH + 1) : GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return std::wstring(buffer, n);
}

// Reads a pipe to its end, keeping the first kOutputKept bytes.
std::string drain(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        if (out.size() < kOutputKept) out.append(buffer, std::min<std::size_t>(got, kOutputKept - out.size()));
    return out;
}

// Bytes read as UTF-8, each invalid sequence one U+FFFD, white space around
// them dropped.
std::string trimmed_utf8(const std::string& bytes) {
    std::string text;
    if (!bytes.empty()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
        text = win::narrow(wide).value_or(std::string());
    }
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t start = 0, end = text.size();
    while (start < end && space(text[start])) ++start;
    while (end > start && space(text[end - 1])) --end;
    return text.substr(start, end - start);
}

struct Captured {
    DWORD code = 0;
    std::string error_output;
};

// Runs `program` with `line` as its whole command line, standard input from
// the null device and both output streams captured, and waits for it.
std::expected<Captured, std::string> run_captured(const std::wstring& program, std::wstring line) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return std::unexpected(win::last_error_text());
    Handle out_r(out_read), out_w(out_write);
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return std::unexpected(win::last_error_text());
    Handle err_r(err_read), err_w(err_write);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_in) return std::unexpected(win::last_error_text());
    // The reading ends stay here: the child gets its three handles alone.
    SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
    HANDLE passed[3] = {null_in.get(), out_w.get(), err_w.get()};

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::unexpected(win::last_error_text());
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed, sizeof passed, nullptr,
                                   nullptr)) {
        std::string error = win::last_error_text();
        DeleteProcThreadAttributeList(list);
        return std::unexpected(error);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_w.get();
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!ok) return std::unexpected(os_error_text(static_cast<int>(err)));
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    // Only the child holds the writing ends now: the reads end with it.
    out_w.reset();
    err_w.reset();
    null_in.reset();

    std::string standard_output;
    std::thread reader;
    try {
        reader = std::thread([&] { standard_output = drain(out_r.get()); });
    } catch (const std::system_error&) {
        out_r.reset();  // nobody reads it: the child's writes there fail instead of blocking
    }
    Captured captured;
    captured.error_output = drain(err_r.get());
    const DWORD waited = WaitForSingleObject(process.get(), kTaskkillWaitMs);
    if (waited != WAIT_OBJECT_0) {
        const std::string why = waited == WAIT_TIMEOUT ? "it did not finish within " +
                                                             std::to_string(kTaskkillWaitMs / 1000) + " seconds"
                                                       : win::last_error_text();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
        if (reader.joinable()) reader.join();
        return std::unexpected(why);
    }
    if (reader.joinable()) reader.join();
    if (!GetExitCodeProcess(process.get(), &captured.code)) return std::unexpected(win::last_error_text());
    return captured;
}

}  // namespace

std::expected<void, EndError> end_processes(const std::vector<int>& pids, bool force) {
    const std::string refused = std::string(system_name()) + " refused to run taskkill: ";
    if (pids.empty()) return std::unexpected(EndError{EndError::Kind::not_running, {}});
    auto folder = system_folder(false);
    if (!folder) return std::unexpected(EndError{EndError::Kind::system, refused + win::last_error_text()});
    const std::wstring program = *folder + L"\\taskkill.exe";
    std::wstring line = L"\"" + program + L"\"";
    for (int pid : pids) line += L" /pid " + std::to_wstring(pid);
    if (force) line += L" /f";
    auto ran = run_captured(program, line);
    if (!ran) return std::unexpected(EndError{EndError::Kind::system, refused + ran.error()});
    if (ran->code == 0) return {};
    std::string message = trimmed_utf8(ran->error_output);
    if (message.empty()) return std::unexpected(EndError{EndError::Kind::not_running, {}});
    return std::unexpected(EndError{EndError::Kind::system, std::move(message)});
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
    auto windows = system_folder(true);
    if (!windows) return std::unexpected(win::last_error_text());
    auto text = path_to_utf8(folder);
    if (!text) return std::unexpected(std::string("The folder's path cannot be written as UTF-8"));
    StartRequest request;
    request.program = std::filesystem::path(*windows + L"\\explorer.exe");
    request.args = {*text};
    request.null_input = true;
    auto started = start_child(request);
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace gl::platform
