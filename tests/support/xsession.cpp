#include "support/xsession.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gl::test {

namespace {

// Starts a program with its output discarded.
pid_t spawn_quiet(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

bool XSession::start() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/openbox", X_OK) != 0) return false;
    // A server or window manager that does not come up (seen now and then
    // on a loaded machine) is stopped and both are started afresh.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once()) return true;
        stop();
    }
    return false;
}

bool XSession::start_once() {
    // Xvfb picks a free display itself and writes its number to the pipe,
    // so tests running side by side never share a server.
    int fds[2];
    if (::pipe(fds) != 0) return false;
    xvfb = ::fork();
    if (xvfb == 0) {
        ::close(fds[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    env.emplace("DISPLAY", display);
    wm = spawn_quiet({"openbox"});
    // openbox publishes its client list once it manages the screen.
    return eventually(
        [&] { return ::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0; },
        std::chrono::seconds(15));
}

void XSession::stop() {
    for (pid_t* p : {&wm, &xvfb}) {
        if (*p <= 0) continue;
        ::kill(*p, SIGTERM);
        int st = 0;
        ::waitpid(*p, &st, 0);
        *p = -1;
    }
    env.reset();
    display.clear();
}

XSession::~XSession() { stop(); }

}  // namespace gl::test
