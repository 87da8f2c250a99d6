// The standard streams of a line protocol: input read straight from its
// handle, output kept on a handle of its own that started programs do not
// inherit.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

namespace gl::platform {

namespace {
std::atomic<HANDLE> g_reserved{nullptr};
std::atomic<bool> g_reserved_failed{false};
}  // namespace

std::expected<void, std::string> reserve_standard_output() {
    if (g_reserved.load()) return std::unexpected(std::string("standard output is already reserved"));
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return std::unexpected(std::string("the program has no standard output"));
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return std::unexpected(win::last_error_text());
    // Standard output, for the C runtime and for started programs alike, is
    // standard error from now on.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
        std::fflush(stdout);
        _dup2(_fileno(stderr), _fileno(stdout));
        SetStdHandle(STD_OUTPUT_HANDLE, err);
    }
    g_reserved.store(copy);
    return {};
}

std::expected<void, std::string> write_reserved_output(std::string_view bytes) {
    HANDLE out = g_reserved.load();
    if (!out) return std::unexpected(std::string("standard output was not reserved"));
    if (g_reserved_failed.load()) return std::unexpected(std::string("standard output is closed"));
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) {
            g_reserved_failed.store(true);
            return std::unexpected(win::last_error_text());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (ReadFile(in, buffer, chunk, &got, nullptr)) return got;
    // The writing end of a pipe went away: that is the end of the input.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(win::last_error_text());
}

}  // namespace gl::platform
