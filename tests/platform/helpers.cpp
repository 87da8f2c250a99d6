/*
 * Gives the platform tests scoped fixtures and small file, path and process helpers, mostly built
 * on the platform calls under test. The fixtures change something in their constructor and undo it
 * in their destructor, so a test that stops early still restores the environment, the standard
 * streams and the temporary folder, and leaves no child running. Paths pass through u8 and
 * text_of, which keeps test text in UTF-8 on both systems. Helpers that can't set up what a test
 * needs throw, while destructors and queries report failure quietly.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace gl::test {

// The process id separates test programs running at once, and the counter separates folders within
// one. A leftover from an earlier process with the same id is removed first, so the folder starts
// empty.
TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    path = fs::temp_directory_path() /
           ("gl-platform-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path TempFolder::operator/(std::string_view utf8_name) const { return path / u8(utf8_name); }

std::optional<std::string> env_text(const std::string& name) {
#ifdef _WIN32
    std::wstring wide = u8(name).native();
    wchar_t buf[32768];
    // A variable set to empty text also returns length 0, so only the error code tells it from an
    // unset one. Clearing the code first keeps a stale value from deciding.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), buf, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return text_of(fs::path(std::wstring(buf, n)));
#else
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

namespace {
void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // A null value deletes the variable. The temporary paths live until the call returns, so their
    // c_str() pointers stay valid.
    SetEnvironmentVariableW(u8(name).c_str(), value ? u8(*value).c_str() : nullptr);
#else
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
}
}  // namespace

// The old value must be read before set_env replaces it. Its initializer uses the member name,
// already filled because it is declared before old.
EnvOverride::EnvOverride(std::string n, std::optional<std::string> value) : name(std::move(n)), old(env_text(name)) {
    set_env(name, value);
}

EnvOverride::~EnvOverride() { set_env(name, old); }

fs::path u8(std::string_view text) {
    auto p = platform::path_from_utf8(text);
    if (!p) throw std::runtime_error("not UTF-8: " + std::string(text));
    return *p;
}

// Gives placeholder text instead of failing, so it can be used while building error messages.
std::string text_of(const fs::path& path) { return platform::path_to_utf8(path).value_or("(not UTF-8)"); }

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + text_of(path));
}

// A file that can't be opened reads as empty text, the same as an empty file.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(text_of(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

fs::path child_program() {
    auto self = platform::executable_path();
    if (!self) throw std::runtime_error("the test program's own path is unknown");
    return self->parent_path() / (std::string("gearloft-platform-child") + platform::exe_suffix());
}

// Values carry their byte length, so they may hold spaces, colons and line breaks: "arg 3:a b"
// yields "a b". Malformed records and unknown tags give nullopt; empty text gives an empty report.
std::optional<ChildReport> read_report(const fs::path& file) {
    std::string text = read_bytes(file);
    ChildReport r;
    size_t at = 0;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos) return std::nullopt;
        std::string tag = text.substr(at, space - at);
        if (tag == "unset") {
            size_t end = text.find('\n', space);
            if (end == std::string::npos) return std::nullopt;
            r.env[text.substr(space + 1, end - space - 1)] = std::nullopt;
            at = end + 1;
            continue;
        }
        std::string name;
        // An env record has its name before the length. Moving space past the name lets the code
        // below parse it like the others: "env A 2:xy" gives name A, length 2, value "xy".
        if (tag == "env") {
            size_t next = text.find(' ', space + 1);
            if (next == std::string::npos) return std::nullopt;
            name = text.substr(space + 1, next - space - 1);
            space = next;
        }
        size_t colon = text.find(':', space);
        if (colon == std::string::npos) return std::nullopt;
        size_t length = std::stoul(text.substr(space + 1, colon - space - 1));
        if (colon + 1 + length >= text.size() + 1) return std::nullopt;
        std::string value = text.substr(colon + 1, length);
        at = colon + 1 + length + 1;  // the value and its line break
        if (tag == "arg") r.args.push_back(value);
        else if (tag == "cwd") r.cwd = value;
        else if (tag == "stdin") r.input = value;
        else if (tag == "env") r.env[name] = value;
        else return std::nullopt;
    }
    return r;
}

Running::~Running() {
    bool ended = false;
    {
        std::lock_guard lock(child.exit->mutex);
        ended = child.exit->ended;
    }
    // Once reaped, the id may belong to another program: leave it alone.
    if (!ended) (void)platform::signal_process(child.pid, /*force=*/true);
    platform::wait_child_exit(*child.exit);
}

// Gives up after 30 seconds, so a hung child fails the test's comparison instead of blocking the
// run.
std::optional<int> Running::exit_code() const { return platform::wait_child_exit_for(*child.exit, 30000); }

platform::StartedChild start(const fs::path& program, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env, const fs::path& working_dir) {
    platform::StartRequest request;
    request.program = program;
    request.args = std::move(args);
    request.env = std::move(env);
    request.working_dir = working_dir;
    auto started = platform::start_child(request);
    if (!started) throw std::runtime_error("cannot start " + text_of(program) + ": " + started.error());
    return std::move(*started);
}

RedirectedStreams::RedirectedStreams(const TempFolder& dir, const std::string& input_text)
    : input(dir / "stdin.txt"), output(dir / "stdout.txt"), error(dir / "stderr.txt") {
    // Written first, because the input file is opened below as an existing one.
    write_bytes(input, input_text);
    const fs::path* files[3] = {&input, &output, &error};
#ifdef _WIN32
    // Children get what GetStdHandle answers; the C runtime of this program
    // keeps writing where it did.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // All three files are opened before any stream is switched. A failure midway throws with the
    // streams untouched, and closes the earlier handles here because the destructor doesn't run
    // after a throwing constructor.
    for (int i = 0; i < 3; ++i) {
        HANDLE h = CreateFileW(files[i]->c_str(), i == 0 ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               i == 0 ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            for (int j = 0; j < i; ++j) CloseHandle(reinterpret_cast<HANDLE>(opened_[j]));
            throw std::runtime_error("cannot open " + text_of(*files[i]));
        }
        opened_[i] = reinterpret_cast<std::intptr_t>(h);
    }
    for (int i = 0; i < 3; ++i) {
        saved_[i] = reinterpret_cast<std::intptr_t>(GetStdHandle(which[i]));
        SetStdHandle(which[i], reinterpret_cast<HANDLE>(opened_[i]));
    }
#else
    // Text still buffered belongs to the original streams; unflushed, it would land in the capture
    // files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 3; ++i) {
        int fd = ::open(files[i]->c_str(), i == 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
        if (fd < 0) {
            for (int j = 0; j < i; ++j) ::close(static_cast<int>(opened_[j]));
            throw std::runtime_error("cannot open " + text_of(*files[i]));
        }
        opened_[i] = fd;
    }
    for (int i = 0; i < 3; ++i) {
        // The copy is numbered 10 or higher, clear of the standard descriptors, and is -1 if the
        // stream was closed. dup2 then leaves close-on-exec off on the target, so children inherit
        // the redirected stream but not the saved copy.
        saved_[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
        ::dup2(static_cast<int>(opened_[i]), i);
    }
#endif
}

RedirectedStreams::~RedirectedStreams() {
#ifdef _WIN32
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        SetStdHandle(which[i], reinterpret_cast<HANDLE>(saved_[i]));
        CloseHandle(reinterpret_cast<HANDLE>(opened_[i]));
    }
#else
    // Sends this program's buffered output to the capture files before the original streams
    // return.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 3; ++i) {
        if (saved_[i] >= 0) {
            ::dup2(static_cast<int>(saved_[i]), i);
            ::close(static_cast<int>(saved_[i]));
        } else {
            ::close(i);  // it was closed before
        }
        ::close(static_cast<int>(opened_[i]));
    }
#endif
}

// Compares the files themselves, not the spelling of their paths, so "a/../b" matches "b". An
// error, such as both paths missing, counts as not the same.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace gl::test
