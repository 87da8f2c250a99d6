// A start on a data folder as the launcher makes one, for the instance tests:
//   gearloft-instance-probe <data dir> <report file> [arguments to hand over...]
// It claims the folder with GEARLOFT_AGENT from its environment. When it
// hands over it ends with 0. When it is the first it appends one JSON line
// to the report file, {"event":"first","pid","port"}, then one line per
// handoff it is given, {"event":"handoff","args","agentEnv"}, and runs until
// it is killed or the file <report file>.quit appears (then it ends with 0,
// leaving as the launcher does). A failed claim ends with 2 (the lock cannot
// be had), 3 (no answer) or 4 (too long), the message on standard error.
//
// GL_PROBE_WAIT_MS      how long to try while the lock is held (default: the launcher's)
// GL_PROBE_DELIVER_MS   how long the first waits before it takes handoffs, as
//                       the launcher waits for its window
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "instance/instance.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

using namespace gl;

// The command line after the program, as UTF-8 (on Windows from the UTF-16
// command line: the narrow argv is in the ANSI code page there).
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; wide && i < n; ++i) out.push_back(platform::path_to_utf8(fs::path(wide[i])).value_or(""));
    if (wide) LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

std::mutex report_mutex;

void report(const fs::path& file, const Json& line) {
    std::lock_guard lock(report_mutex);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << core::dump_compact(line) << "\n";
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
    auto text = core::env_var(name);
    if (!text) return fallback;
    auto n = core::parse_decimal(*text);
    return n ? std::chrono::milliseconds(*n) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2) {
        std::fputs("usage: gearloft-instance-probe <data dir> <report file> [arguments...]\n", stderr);
        return 64;
    }
    const fs::path data = core::path_from_text(args[0]);
    const fs::path report_file = core::path_from_text(args[1]);
    instance::Handoff mine;
    mine.args.assign(args.begin() + 2, args.end());
    mine.agent_env = core::env_var("GEARLOFT_AGENT") == "1";
    instance::ClaimOptions options;
    options.answer_wait = env_ms("GL_PROBE_WAIT_MS", instance::kAnswerWait);
    options.version = "probe";

    auto claimed = instance::claim(data, mine, options);
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
        switch (claimed.error().kind) {
        case instance::ClaimError::Kind::cannot_lock: return 2;
        case instance::ClaimError::Kind::no_answer: return 3;
        case instance::ClaimError::Kind::too_long: return 4;
        }
        return 5;
    }
    if (claimed->handed_over) {
        std::fprintf(stderr, "handed over to %u\n", static_cast<unsigned>(claimed->first_pid));
        return 0;
    }
    if (!claimed->serve_error.empty()) std::fprintf(stderr, "%s\n", claimed->serve_error.c_str());
    report(report_file, Json{{"event", "first"}, {"pid", platform::current_pid()}, {"port", claimed->first.port()}});
    std::this_thread::sleep_for(env_ms("GL_PROBE_DELIVER_MS", std::chrono::milliseconds(0)));
    claimed->first.deliver_to([&](const instance::Handoff& h) {
        report(report_file, Json{{"event", "handoff"}, {"args", h.args}, {"agentEnv", h.agent_env}});
    });
    fs::path quit = report_file;
    quit += ".quit";
    for (;;) {
        std::error_code ec;
        if (fs::exists(quit, ec)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
