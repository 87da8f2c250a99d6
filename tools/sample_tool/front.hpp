#pragma once
// The part of the sample tool that differs between systems: its window (or
// none) and how it is told to end. gtk/front.cpp: GTK, SIGTERM and SIGINT;
// windows/front.cpp: a Win32 window closed by WM_CLOSE, and Ctrl-C.
#include <string>

namespace gl::sample {

struct FrontOptions {
    bool background = false;   // no window
    std::string title;         // the window's title
    std::string text;          // what the window shows
    bool ignore_term = false;  // the polite request to end (SIGTERM, WM_CLOSE) is ignored
    long exit_after_ms = -1;   // end by itself after this long (negative: never)
};

// Takes over the requests to end and connects to the display (none: no
// window), before anything is announced, so that a request to end that comes
// as soon as the tool is found is answered as one.
void prepare_front(int& argc, char**& argv, const FrontOptions& options);
// Shows the window, unless in the background or without a display, and
// waits until the tool is asked to end, its window is closed or the time
// runs out.
void run_front(const FrontOptions& options);

}  // namespace gl::sample
