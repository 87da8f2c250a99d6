// Starting child programs directly with CreateProcessW (never a shell), the
// command line quoted by the rules Windows programs parse it with, and
// waiting for them on a reaper thread.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace gl::platform {

namespace {

using win::Handle;

std::mutex g_env_mutex;
// Variables the launcher set for its own libraries; children never see them.
std::vector<std::wstring> g_own_variables;

// One argument as CommandLineToArgvW and the C runtime read it back: bare
// when it holds nothing special, else in quotation marks, where a quotation
// mark is escaped with a backslash and backslashes are doubled wherever they
// stand before a quotation mark (also the closing one).
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// The program's own name ends at the next quotation mark, without escapes;
// a path cannot hold one, so quoting it whole is enough.
std::expected<std::wstring, std::string> command_line(const StartRequest& request) {
    const std::wstring& program = request.program.native();
    if (program.find(L'"') != std::wstring::npos)
        return std::unexpected("The program path holds a quotation mark: " +
                               path_to_utf8(request.program).value_or("(not UTF-8)"));
    if (program.find(L'\0') != std::wstring::npos) return std::unexpected(std::string("The program path holds a NUL character"));
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& arg : request.args) {
        if (arg.find('\0') != std::string::npos)
            return std::unexpected(std::string("An argument holds a NUL character, which no program can receive"));
        auto wide = win::widen(arg);
        if (!wide) return std::unexpected("An argument is not valid UTF-8: " + arg);
        line.push_back(L' ');
        append_quoted(line, *wide);
    }
    return line;
}

// The part of an environment entry before its "="; entries for the drives'
// working folders start with "=" themselves ("=C:=C:\\work").
std::wstring_view entry_name(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The launcher's environment less its own variables, with `extra` set on
// top, as the sorted, double-NUL-terminated block CreateProcessW takes.
std::expected<std::wstring, std::string> environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::wstring> own;
    {
        std::lock_guard lock(g_env_mutex);
        own = g_own_variables;
    }
    std::vector<std::pair<std::wstring, std::wstring>> added;
    for (const auto& [k, v] : extra) {
        auto name = win::widen(k);
        auto value = win::widen(v);
        if (!name || !value) return std::unexpected("The environment variable " + k + " is not valid UTF-8");
        if (name->empty() || name->find_first_of(L"=") != std::wstring::npos || name->find(L'\0') != std::wstring::npos ||
            value->find(L'\0') != std::wstring::npos)
            return std::unexpected("The environment variable " + k + " cannot be passed on");
        added.emplace_back(*name, *value);
    }
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        std::wstring_view name = entry_name(entry);
        bool replaced = false;
        for (const auto& [k, v] : added) replaced = replaced || names_equal(name, k);
        for (const auto& k : own) replaced = replaced || names_equal(name, k);
        if (!replaced) entries.emplace_back(entry);
    }
    if (block) FreeEnvironmentStringsW(block);
    for (const auto& [k, v] : added) entries.push_back(k + L"=" + v);
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        auto x = entry_name(a), y = entry_name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// Waits for the child on a thread of its own and records its exit code.
void start_reaper(HANDLE process, std::shared_ptr<ChildExit> exit) {
    auto reap = [process, exit] {
        WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        {
            std::lock_guard lock(exit->mutex);
            exit->ended = true;
            exit->code = static_cast<int>(code);
        }
        exit->cv.notify_all();
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        reap();
    }
}

// The child's standard input, output and error: the launcher's own, or
// handles opened for this start alone (closed once the child has its copies).
struct ChildStreams {
    HANDLE slots[3] = {nullptr, nullptr, nullptr};
    Handle opened[3];
};

// Opens a handle the child can inherit. No other start inherits it by
// accident: every start names the handles it passes on.
HANDLE open_inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::expected<void, std::string> child_streams(const StartRequest& request, ChildStreams& out) {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) out.slots[i] = GetStdHandle(which[i]);
    if (request.null_input) {
        out.opened[0] = Handle(open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
        if (!out.opened[0]) return std::unexpected(win::last_error_text());
        out.slots[0] = out.opened[0].get();
    }
    if (request.null_output) {
        out.opened[1] = Handle(open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING));
        if (!out.opened[1]) return std::unexpected(win::last_error_text());
        out.slots[1] = out.opened[1].get();
    }
    // Shared, so that the launcher's caller can read them while the child
    // writes; the files take the access rules of their folder.
    const std::pair<int, const std::filesystem::path*> files[] = {{1, &request.output_file},
                                                                   {2, &request.error_file}};
    for (auto [slot, path] : files) {
        if (path->empty()) continue;
        out.opened[slot] = Handle(open_inheritable(path->c_str(), GENERIC_WRITE, CREATE_ALWAYS));
        if (!out.opened[slot]) return std::unexpected(win::last_error_text());
        if (GetFileType(out.opened[slot].get()) != FILE_TYPE_DISK)
            return std::unexpected(path_to_utf8(*path).value_or("The file") + " is not a regular file");
        out.slots[slot] = out.opened[slot].get();
    }
    return {};
}

// The handles of `streams` that exist, each once, made inheritable: the only
// handles a child gets.
std::vector<HANDLE> inherited_handles(const ChildStreams& streams) {
    std::vector<HANDLE> out;
    for (HANDLE h : streams.slots) {
        if (!h || h == INVALID_HANDLE_VALUE || std::find(out.begin(), out.end(), h) != out.end()) continue;
        if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) out.push_back(h);
    }
    return out;
}

}  // namespace

void set_launcher_variable(const std::string& name, const std::string& value) {
    auto wide_name = win::widen(name);
    auto wide_value = win::widen(value);
    if (!wide_name || !wide_value) return;
    if (win::env_value(wide_name->c_str())) return;  // the user's own setting stands, and children keep it
    std::lock_guard lock(g_env_mutex);
    if (SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) g_own_variables.push_back(*wide_name);
}

std::expected<StartedChild, std::string> start_child(const StartRequest& request) {
    auto line = command_line(request);
    if (!line) return std::unexpected(line.error());
    auto env = environment_block(request.env);
    if (!env) return std::unexpected(env.error());

    ChildStreams streams;
    if (auto opened = child_streams(request, streams); !opened) return std::unexpected(opened.error());
    std::vector<HANDLE> inherited = inherited_handles(streams);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::unexpected(win::last_error_text());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = inherited.empty() ? sizeof si.StartupInfo : sizeof si;
    if (!inherited.empty()) {
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            std::string error = win::last_error_text();
            DeleteProcThreadAttributeList(list);
            return std::unexpected(error);
        }
        si.lpAttributeList = list;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = streams.slots[0];
        si.StartupInfo.hStdOutput = streams.slots[1];
        si.StartupInfo.hStdError = streams.slots[2];
    }
    PROCESS_INFORMATION pi{};
    const wchar_t* application = request.search_path ? nullptr : request.program.c_str();
    const wchar_t* folder = request.working_dir.empty() ? nullptr : request.working_dir.c_str();
    BOOL ok = CreateProcessW(application, line->data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                             CREATE_UNICODE_ENVIRONMENT | (inherited.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT),
                             env->data(), folder, &si.StartupInfo, &pi);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!ok) return std::unexpected(os_error_text(static_cast<int>(err)));
    CloseHandle(pi.hThread);
    StartedChild child;
    child.pid = static_cast<int>(pi.dwProcessId);
    child.exit = std::make_shared<ChildExit>();
    start_reaper(pi.hProcess, child.exit);
    return child;
}

}  // namespace gl::platform
