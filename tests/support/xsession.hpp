#pragma once
// A private X display (Xvfb) with a window manager (openbox) for one test;
// DISPLAY points at it while the session lives.
#include "support/support.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace gl::test {

struct XSession {
    pid_t xvfb = -1, wm = -1;
    std::string display;
    std::optional<ScopedEnv> env;

    XSession() = default;
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    // Starts both and waits until the window manager runs; false when either
    // program is missing or does not start.
    bool start();
    ~XSession();

private:
    bool start_once();
    void stop();
};

}  // namespace gl::test
