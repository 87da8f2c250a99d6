#pragma once
// The web-view shell: one frameless main window showing the embedded page,
// the command bridge and the two events. Callers never see GTK types.
#include "core/command.hpp"
#include "core/image.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace gl::shell {

struct ShellConfig {
    std::vector<core::Command> commands;       // the page's command table
    std::function<void()> startup_hook;  // run once on the UI thread after the window exists
    bool automation = false;             // allow WebDriver automation (app tests)
    // Where the web view keeps what it stores ("data") and caches ("cache"),
    // both made private to the user; empty: nothing is kept on disk.
    std::filesystem::path webview_dir;
};

// Runs the shell until the main window closes. Returns the process exit code;
// when the shell cannot start, prints "error while running the launcher: <why>".
int run(const ShellConfig& config, int argc, char** argv);

// --- window services usable from any thread ------------------------------
bool main_window_exists();
// Grows the main window to width x height logical pixels with the animation,
// then sets the minimum size. Blocks the calling thread until done.
std::expected<void, std::string> expand_window(double width, double height, double min_width, double min_height);
void hide_main_window();
void show_main_window();  // shows, raises and focuses

// Draws the main window's web view as it is shown, on the UI thread, and
// waits for the pixels; the error is a message for the agent that asked.
std::expected<core::WindowImage, std::string> capture_main_window();

// Restarts the program: the executable it was started from, same arguments.
std::expected<void, std::string> restart_process();

}  // namespace gl::shell
