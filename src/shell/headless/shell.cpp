// The shell without a window: the page's bridge driven by JSON lines on the
// standard streams (shell/line_protocol.hpp) instead of a web view. The
// calling thread is the UI thread: it runs the start-up hook, takes each
// line and answers from a queue of tasks, until standard input ends or the
// system asks the program to end. Window services answer that there is no
// window.
#include "shell/shell.hpp"

#include "shell/line_protocol.hpp"
#include "shell/page_bridge.hpp"

#include "core/events.hpp"
#include "core/pool.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace gl::shell {

namespace {

constexpr const char* kNoWindow = "There is no window in the headless launcher";
// How often the UI thread looks whether the system asked it to end.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

volatile std::sig_atomic_t g_end_requested = 0;
extern "C" void on_end_signal(int) { g_end_requested = 1; }

void write_line(const std::string& line);

// The UI thread's tasks. Once the loop has ended, tasks run at once on the
// thread that hands them in: answers of commands still finishing during the
// bounded stop are written, and lines still coming are refused.
struct Loop {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
    bool quit = false;
    bool closed = false;

    void post(Task task) {
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                tasks.push_back(std::move(task));
                ready.notify_one();
                return;
            }
        }
        task();
    }
    void stop() {
        std::lock_guard lock(mutex);
        quit = true;
        ready.notify_one();
    }
    // Runs tasks until stop() or an end signal; then the loop is closed.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            while (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
                if (quit || g_end_requested) break;
            }
            if (quit || g_end_requested) break;
            ready.wait_for(lock, kSignalPoll);
        }
        closed = true;
        std::deque<Task> left = std::move(tasks);
        lock.unlock();
        for (auto& task : left) task();
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

// The one answer to a request: what its command answers, or, when the
// command is dropped unrun (the launcher closed first), an error saying so.
struct Answer {
    Json id;
    bool sent = false;
    explicit Answer(Json request_id) : id(std::move(request_id)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    void send(const core::CommandResult& result) {
        if (sent) return;
        sent = true;
        write_line(lines::answer_line(id, result));
    }
    ~Answer() {
        if (!sent) write_line(lines::answer_line(id, std::unexpected(std::string("The launcher closed before the command ran"))));
    }
};

struct Headless {
    PageBridge bridge;
    Loop loop;
    std::mutex output;  // held for each line written
};
// Left to the end of the process: the reader thread and commands still
// running past the bounded stop may reach it.
Headless& state() {
    static Headless* s = new Headless;
    return *s;
}

// Writes whole lines, one at a time, where standard output went. A reader
// that has gone away loses them; the launcher goes on until its input ends.
void write_line(const std::string& line) {
    std::lock_guard lock(state().output);
    (void)platform::write_reserved_output(line);
}

void handle_line(std::string line) {
    if (line.empty()) return;
    auto request = lines::read_request(line);
    if (!request) return write_line(lines::answer_line(request.error().id, std::unexpected(request.error().error)));
    auto answer = std::make_shared<Answer>(std::move(request->id));
    if (state().loop.is_closed()) return answer->send(std::unexpected(std::string("The launcher is closing")));
    dispatch_command(state().bridge, request->cmd, std::move(request->args),
                     [answer](const core::CommandResult& result) { answer->send(result); });
}

// Reads standard input to its end, handing each line to the UI thread, then
// asks the loop to end.
void read_input() {
    platform::set_thread_name("headless-input");
    lines::LineSplitter splitter(
        [](std::string line) { state().loop.post([line = std::move(line)]() mutable { handle_line(std::move(line)); }); },
        [] { write_line(lines::overlong_line_error()); });
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto got = platform::read_standard_input(buffer.data(), buffer.size());
        if (!got) {
            std::cerr << "gearloft-headless: cannot read standard input: " << got.error() << "\n";
            break;
        }
        if (*got == 0) break;
        splitter.feed(std::string_view(buffer.data(), *got));
    }
    splitter.finish();
    state().loop.post([] { state().loop.stop(); });
}

std::map<std::string, ShellOp> no_window_ops() {
    std::map<std::string, ShellOp> ops;
    for (const auto& spec : shell_op_specs())
        ops[spec.name] = [](const Json&, Reply done) { done(std::unexpected(std::string(kNoWindow))); };
    return ops;
}

}  // namespace

int run(const ShellConfig& config, int argc, char** argv) {
    Headless& s = state();
    if (auto reserved = platform::reserve_standard_output(); !reserved) {
        std::cerr << "error while running the launcher: standard output: " << reserved.error() << "\n";
        return 1;
    }
    s.bridge.commands = &config.commands;
    if (auto set = set_shell_ops(s.bridge, no_window_ops()); !set) {
        std::cerr << "error while running the launcher: " << set.error() << "\n";
        return 1;
    }
    s.bridge.has_window = [] { return false; };
    s.bridge.no_window = kNoWindow;
    s.bridge.to_ui = [](Task t) { state().loop.post(std::move(t)); };
    s.bridge.to_worker = [](Task t) { core::pool::run_worker(std::move(t)); };
    s.bridge.to_blocking = [](Task t) { core::pool::run_blocking(std::move(t)); };

    // A polite end from the system ends the launcher as the end of its
    // input does.
    std::signal(SIGTERM, on_end_signal);
    std::signal(SIGINT, on_end_signal);
#ifdef SIGHUP
    std::signal(SIGHUP, on_end_signal);
#endif
    core::events::set_page_sink([](const std::string& name, const Json& payload) {
        write_line(lines::event_line(name, payload));
    });
    if (config.startup_hook) config.startup_hook();
    // The reader may be blocked on its input when the program ends: it is
    // never joined.
    std::thread(read_input).detach();
    s.loop.run();
    // The sink stays: events of the work that ends during the bounded stop
    // (installs stopped halfway) are written like the answers.
    (void)argc;
    (void)argv;
    return 0;
}

bool main_window_exists() { return false; }

std::expected<void, std::string> expand_window(double, double, double, double) {
    return std::unexpected(std::string(kNoWindow));
}

void hide_main_window() {}
void show_main_window() {}

std::expected<core::WindowImage, std::string> capture_main_window() {
    return std::unexpected(std::string(kNoWindow));
}

std::expected<void, std::string> restart_process() {
    return std::unexpected(std::string("The headless launcher does not restart itself"));
}

}  // namespace gl::shell
