// Processes from a Toolhelp snapshot, their image paths and users, their
// windows, and ending a process and waiting for it.
#include "platform/platform.hpp"
#include "platform/common/ascii.hpp"
#include "platform/windows/text.hpp"

#include <tlhelp32.h>

#include <vector>

namespace gl::platform {

namespace {

using win::Handle;

// Callers test the handle and then read GetLastError to learn why it is empty, so no other system
// call may come between.
Handle open_process(int pid, DWORD rights) {
    return Handle(OpenProcess(rights, FALSE, static_cast<DWORD>(pid)));
}

// OpenProcess answers ERROR_INVALID_PARAMETER for an id no process has.
bool no_such_process() { return GetLastError() == ERROR_INVALID_PARAMETER; }

// A process that has ended can still be opened while someone holds a handle to it, so a successful
// open proves nothing; the exit code tells. When the code cannot be read, the answer is false.
bool still_active(HANDLE process) {
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

// The size goes in as the buffer's capacity and comes back as the path's length without the
// terminating zero, which the resize then applies.
std::optional<std::filesystem::path> image_of(HANDLE process) {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return std::filesystem::path(buf);
}

// The user (SID) a process runs as; empty when its token cannot be read.
std::vector<unsigned char> user_of(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
    Handle token(raw_token);
    DWORD size = 0;
    // This first call is meant to fail: it only fills in the size to allocate. A size still zero
    // means the token could not be queried.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid)) return {};
    // The SID lies inside the info buffer, which ends with this function, so its bytes are copied
    // out. Two users can then be compared with a plain vector ==.
    auto* bytes = static_cast<unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

// Read once and kept for the life of the process. If that one read fails, the vector stays empty
// and process_snapshot() counts no process as the user's own.
const std::vector<unsigned char>& own_user() {
    static const std::vector<unsigned char> user = user_of(GetCurrentProcess());
    return user;
}

// A path as the file system names it: links followed where the file exists,
// "." and ".." removed, the verbatim prefix dropped.
std::wstring resolved(const std::filesystem::path& p) {
    // Asking for no access rights is enough to query the name, and the backup flag lets a folder
    // open as well.
    Handle h(CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring out(32768, L'\0');
    DWORD n = 0;
    if (h) n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    // A result as large as the buffer or larger is the size that would be needed, not a path
    // written. The fallback works on the text alone: it makes the path absolute but follows no
    // links.
    if (n == 0 || n >= out.size()) n = GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0 || n >= out.size()) return p.native();
    out.resize(n);
    // Tested before the shorter prefix, which it also starts with: \\?\UNC\server\share becomes
    // \\server\share, where dropping four characters would leave UNC\server\share.
    if (out.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + out.substr(8);
    if (out.starts_with(L"\\\\?\\")) return out.substr(4);
    return out;
}

// True for a path strictly below the folder, not for the folder itself. The separator must stand
// right after the folder's name: with C:\app, C:\app\x.exe is inside, while C:\apple\x.exe has an
// l at index 6 and is not.
bool inside(const std::wstring& path, std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return path.size() > folder.size() + 1 && path[folder.size()] == L'\\' &&
           ascii_iequals(std::wstring_view(path).substr(0, folder.size()), std::wstring_view(folder));
}

// Carries the question into collect_window() and the matching windows back, through the LPARAM of
// EnumWindows.
struct WindowSearch {
    DWORD pid = 0;
    bool visible_only = false;
    std::vector<HWND> found;
};

BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    // The process id is that of the window's creator; hidden windows count unless only visible
    // ones were asked for.
    if (owner == search->pid && (!search->visible_only || IsWindowVisible(hwnd))) search->found.push_back(hwnd);
    // FALSE would stop the listing and make EnumWindows return zero, which the callers take for a
    // failure.
    return TRUE;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> process_snapshot() {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return std::unexpected(win::last_error_text());
    const DWORD self = GetCurrentProcessId();
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
        // Id 0 is the system's idle entry; leaving out the calling process keeps callers from
        // acting on themselves.
        if (e.th32ProcessID == 0 || e.th32ProcessID == self) continue;
        ProcessEntry p;
        p.pid = static_cast<int>(e.th32ProcessID);
        p.parent_pid = static_cast<int>(e.th32ParentProcessID);
        Handle h = open_process(p.pid, PROCESS_QUERY_LIMITED_INFORMATION);
        // A process that cannot be opened stays in the list under the snapshot's name, but without
        // an image path.
        if (h) {
            if (!still_active(h.get())) continue;  // ended, only its handles keep it listed
            p.image_path = image_of(h.get());
            // The check for empty matters: two users that could not be read are both empty vectors
            // and would compare equal.
            p.own_user = !own_user().empty() && user_of(h.get()) == own_user();
        }
        auto name = p.image_path ? win::narrow(p.image_path->filename().native()) : win::narrow(e.szExeFile);
        if (!name || name->empty()) continue;
        p.image_name = std::move(*name);
        out.push_back(std::move(p));
    }
    return out;
}

// The result runs parallel to the programs: out[i] holds the processes whose image is programs[i].
// Only the user's own processes with a known image path are considered, from a single snapshot for
// all programs.
std::expected<std::vector<std::vector<ProcessEntry>>, std::string> processes_running_each(
    const std::vector<std::filesystem::path>& programs) {
    auto all = process_snapshot();
    if (!all) return std::unexpected(all.error());
    std::vector<std::wstring> wanted;
    for (const auto& program : programs) wanted.push_back(resolved(program));
    const auto own_exe = executable_path();
    const std::wstring own = own_exe ? resolved(*own_exe) : std::wstring();
    std::vector<std::vector<ProcessEntry>> out(programs.size());
    for (auto& p : *all) {
        if (!p.own_user || !p.image_path) continue;
        const std::wstring exe = resolved(*p.image_path);
        // Other instances of the calling program are skipped too, even if it is among the programs
        // asked for.
        if (ascii_iequals<wchar_t>(exe, own)) continue;
        // The loop does not stop at a match, and the entry is copied, because two of the paths may
        // resolve to the same file.
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (ascii_iequals<wchar_t>(exe, wanted[i])) out[i].push_back(p);
    }
    return out;
}

// The folder and each image path both go through resolved(), so that links and relative parts do
// not hide a match in inside().
std::expected<std::vector<ProcessEntry>, std::string> processes_inside(const std::filesystem::path& folder) {
    auto all = process_snapshot();
    if (!all) return std::unexpected(all.error());
    const std::wstring root = resolved(folder);
    std::vector<ProcessEntry> out;
    for (auto& p : *all)
        if (p.own_user && p.image_path && inside(resolved(*p.image_path), root)) out.push_back(std::move(p));
    return out;
}

std::optional<std::filesystem::path> process_image_path(int pid) {
    Handle h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h || !still_active(h.get())) return std::nullopt;
    return image_of(h.get());
}

// A process that is already gone counts as success in both modes. Success without force means only
// that the close requests were posted; wait_process_end() tells whether the process has ended.
std::expected<void, std::string> signal_process(int pid, bool force) {
    if (force) {
        Handle h = open_process(pid, PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION);
        if (!h) {
            if (no_such_process()) return {};
            return std::unexpected(win::last_error_text());
        }
        // Terminating a process that is ending already fails with access denied.
        if (!TerminateProcess(h.get(), 1) && still_active(h.get())) return std::unexpected(win::last_error_text());
        return {};
    }
    {
        Handle h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
        // A process that exists but refuses to be opened goes on to the window search, which needs
        // no process handle.
        if (!h && no_such_process()) return {};
        if (h && !still_active(h.get())) return {};
    }
    // As the system's own polite end does: every top-level window of the
    // process is asked to close, so the program can save and exit by itself.
    WindowSearch search{static_cast<DWORD>(pid), false, {}};
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search))) return std::unexpected(win::last_error_text());
    if (search.found.empty())
        return std::unexpected("process " + std::to_string(pid) + " has no window to close; it can only be ended by force");
    for (HWND hwnd : search.found)
        if (!PostMessageW(hwnd, WM_CLOSE, 0, 0) && IsWindow(hwnd)) return std::unexpected(win::last_error_text());
    return {};
}

// Returns true once the process has ended or if no process has the id, false on timeout or when
// nothing can be told. A negative timeout counts as zero: one check without waiting.
bool wait_process_end(int pid, int timeout_ms) {
    Handle h = open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) {
        if (no_such_process()) return true;
        // Without the right to wait, watch the exit code instead.
        Handle q = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
        // The process may have ended between the two attempts to open it, which still counts as
        // ended.
        if (!q) return no_such_process();
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
        for (;;) {
            // Checked before the deadline, so even a zero timeout notices a process that has
            // ended.
            if (!still_active(q.get())) return true;
            if (GetTickCount64() >= deadline) return false;
            Sleep(20);
        }
    }
    return WaitForSingleObject(h.get(), static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms)) == WAIT_OBJECT_0;
}

bool process_has_visible_window(int pid) {
    WindowSearch search{static_cast<DWORD>(pid), true, {}};
    // When the windows cannot be listed, nothing can be told: count it as
    // visible, so that no process is ended on a guess.
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search))) return true;
    return !search.found.empty();
}

}  // namespace gl::platform
