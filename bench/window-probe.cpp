// Starts one windowed program and watches it from outside:
//   window-probe [--bg R,G,B] [--expanded WxH] [--idle SECONDS] [--timeout SECONDS] -- program args...
// Prints key=value lines:
//   ready_ms     first frame of the program's window that shows the page's
//                content, not just a fill (counted from just before the program starts)
//   expanded_ms  when the window first has the --expanded size (if given)
//   mem_kb       distinct physical pages mapped by the whole process tree,
//                --idle seconds after the last of the two moments above; a page
//                shared by several processes counts once
//   proc         one line per process of the tree: pid, name, its own distinct pages (kB)
// Then ends the process tree. Needs root (physical page numbers in pagemap).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the monotonic clock, so a change of the system's wall-clock time cannot stretch or shrink
// a measured interval.
double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Leaves with status 2 and does not touch the started program. While that program may still run,
// main goes through its fail lambda, which ends the process tree first.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "window-probe: %s\n", text.c_str());
    std::exit(2);
}

// Xlib's default handler ends the process on an error. A window can vanish between being listed
// and being queried, so errors are dropped here and the callers look at the return values instead.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// ---- the process tree ---------------------------------------------------

struct ProcInfo {
    pid_t pid;
    pid_t ppid;
    // The text between the parentheses of the stat line; it is only printed, never matched.
    std::string name;
};

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only entries that are numbers throughout; for "self" the parse stops at the first
        // letter and the entry is skipped.
        if (*end || pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the directory listing and this read; it is then left out.
        if (!std::getline(f, line)) continue;
        // A process name may itself hold spaces and parentheses, so the last ')' closes it. For
        // "42 (a) b) S 7" the name is "a) b", and the rest, two characters past that ')', reads as
        // state S and parent 7.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        out.push_back({pid_t(pid), pid_t(ppid), line.substr(open + 1, close - open - 1)});
    }
    closedir(d);
    return out;
}

// Collects root and its descendants from one snapshot by parent pid. A process whose parent has
// already exited has been given another parent and is no longer reached this way.
std::vector<ProcInfo> tree_of(pid_t root) {
    auto all = all_processes();
    std::vector<ProcInfo> tree;
    std::set<pid_t> members{root};
    for (const auto& p : all)
        if (p.pid == root) tree.push_back(p);
    // The snapshot need not list parents before children, so passes repeat until one adds nothing.
    // With root 10 and the list 30 (parent 20), 20 (parent 10), the first pass adds 20, the second
    // 30, and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all)
            if (!members.count(p.pid) && members.count(p.ppid)) {
                members.insert(p.pid);
                tree.push_back(p);
                grew = true;
            }
    }
    return tree;
}

// ---- physical pages -----------------------------------------------------

constexpr std::uint64_t kPresent = 1ULL << 63;
// In a pagemap entry the low 55 bits hold the page frame number of a present page; the bits above
// are flags.
constexpr std::uint64_t kPfnMask = (1ULL << 55) - 1;

// Appends the physical page number of every present page mapped by `pid`.
bool collect_pfns(pid_t pid, std::vector<std::uint64_t>& pfns) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    // Either file can fail to open when the process has just ended; the caller then leaves that
    // process out.
    if (!maps || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    const long page = sysconf(_SC_PAGESIZE);
    // Holds 65536 entries of 8 bytes, so with 4 KiB pages one read covers 256 MiB of address
    // space.
    std::vector<std::uint64_t> buf(1 << 16);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) != 2 || hi <= lo) continue;
        // pagemap has one 8-byte entry per virtual page, indexed by page number. With 4096-byte
        // pages, address 0x400000 is page 1024, whose entry lies at offset 8192.
        for (unsigned long long vpn = lo / page; vpn < hi / page;) {
            std::size_t n = std::min<unsigned long long>(buf.size(), hi / page - vpn);
            ssize_t got = pread(fd, buf.data(), n * 8, off_t(vpn * 8));
            // Gives up on the rest of this mapping only; the next line of maps is still read.
            if (got <= 0) break;
            std::size_t entries = std::size_t(got) / 8;
            // A frame number of zero is what the kernel shows a reader without the needed
            // privilege, so it is not counted as a page.
            for (std::size_t i = 0; i < entries; ++i)
                if ((buf[i] & kPresent) && (buf[i] & kPfnMask)) pfns.push_back(buf[i] & kPfnMask);
            vpn += entries;
        }
    }
    close(fd);
    return true;
}

// Sorts v and moves the distinct values to its front, but does not shrink it: after the call only
// the first n elements, n being the result, are meaningful.
std::size_t distinct(std::vector<std::uint64_t>& v) {
    std::sort(v.begin(), v.end());
    return std::size_t(std::unique(v.begin(), v.end()) - v.begin());
}

// ---- the program's window -----------------------------------------------

long window_pid(Display* dpy, Window w) {
    static Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Asks for a single item. Xlib returns format-32 data as an array of C longs, even where a
    // long has 64 bits, hence the cast to unsigned long. A missing or differently shaped property
    // leaves -1.
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && count == 1)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

// A viewable window of at least 50x50 whose _NET_WM_PID is one of `pids`.
Window find_window(Display* dpy, Window parent, const std::set<pid_t>& pids) {
    // Searches depth first, because a window manager may put the program's window inside a frame
    // of its own. Returns 0 when nothing matches yet, and main simply tries again.
    Window root_ret = 0, parent_ret = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, parent, &root_ret, &parent_ret, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
        if (a.map_state == IsViewable && a.width >= 50 && a.height >= 50 && pids.count(pid_t(window_pid(dpy, children[i]))))
            found = children[i];
        else
            found = find_window(dpy, children[i], pids);
    }
    if (children) XFree(children);
    return found;
}

// Scales one colour channel to 0..255 whatever its width. With mask 0xF800 and pixel 0x7800 the
// shift is 11, v is 15 and max is 31, giving 123. A zero mask must return early, since counting
// its trailing zeros is undefined.
int channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long v = (pixel & mask) >> shift, max = mask >> shift;
    return int(v * 255 / max);
}

// The page has painted when the frame holds at least two colours (each on 20
// sampled pixels or more) and some pixels that are none of: the background
// colour (the window's own fill before the page draws), pure black or pure
// white (what shows in a window nothing has drawn yet).
bool painted(Display* dpy, Window w, int r, int g, int b) {
    XWindowAttributes a;
    // The size is read afresh for each frame because XGetImage fails when the rectangle reaches
    // outside the window. If the window shrinks in between, the frame counts as not painted.
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    std::unordered_map<std::uint32_t, long> colours;
    long content = 0;
    // Samples every second pixel both ways, about a quarter of the frame: 58900 samples for a
    // 380x620 window.
    for (int y = 0; y < img->height; y += 2)
        for (int x = 0; x < img->width; x += 2) {
            unsigned long p = XGetPixel(img, x, y);
            int pr = channel(p, img->red_mask), pg = channel(p, img->green_mask), pb = channel(p, img->blue_mask);
            ++colours[std::uint32_t(pr << 16 | pg << 8 | pb)];
            // Allows one step of difference per channel, so 16,15,20 still counts as the
            // background 15,16,19.
            bool background = std::abs(pr - r) <= 1 && std::abs(pg - g) <= 1 && std::abs(pb - b) <= 1;
            bool black = pr == 0 && pg == 0 && pb == 0, white = pr == 255 && pg == 255 && pb == 255;
            if (!background && !black && !white) ++content;
        }
    XDestroyImage(img);
    // Every colour can count here, the background included, so a plain page with one text colour
    // reaches two. Blended shades at glyph edges, with few pixels each, do not.
    int solid = 0;
    for (const auto& [colour, count] : colours)
        if (count >= 20) ++solid;
    return content >= 20 && solid >= 2;
}

// The tree is recorded before any signal goes out: once parents die, their children can no longer
// be found through the parent pid. The group signal reaches the child's process group, and the
// signals by pid reach members that moved to another group.
void end_tree(pid_t child) {
    auto tree = tree_of(child);
    kill(-child, SIGTERM);
    for (const auto& p : tree) kill(p.pid, SIGTERM);
    // Allows 100 rounds of 50 ms, about five seconds, for an orderly exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        // Also reaps the child. A negative result means it was reaped earlier, for instance by
        // main's alive check, and counts as ended.
        pid_t r = waitpid(child, &status, WNOHANG);
        bool others = false;
        for (const auto& p : tree)
            if (p.pid != child && kill(p.pid, 0) == 0) others = true;
        if ((r == child || r < 0) && !others) return;
        sleep_ms(50);
    }
    kill(-child, SIGKILL);
    for (const auto& p : tree) kill(p.pid, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int bg_r = 15, bg_g = 16, bg_b = 19;
    int want_w = 0, want_h = 0;
    double idle_s = 3.0, timeout_s = 60.0;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i onto the value, so the loop does not take it for an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--bg") {
            if (std::sscanf(value(), "%d,%d,%d", &bg_r, &bg_g, &bg_b) != 3) die("--bg wants R,G,B");
        } else if (a == "--expanded") {
            if (std::sscanf(value(), "%dx%d", &want_w, &want_h) != 2) die("--expanded wants WxH");
        } else if (a == "--idle") {
            idle_s = std::atof(value());
        } else if (a == "--timeout") {
            timeout_s = std::atof(value());
        } else {
            die("unknown option " + a);
        }
    }
    if (i >= argc) die("no program given (after --)");
    // Checked before the program starts: without the privilege the kernel reports frame numbers as
    // zero and no page would be counted.
    if (geteuid() != 0) die("must run as root to read physical page numbers");

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) die("cannot open the display");
    XSetErrorHandler(ignore_x_errors);

    const double t0 = now_ms();
    pid_t child = fork();
    if (child < 0) die(std::strerror(errno));
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "window-probe: cannot start %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and kill(-child) has
    // a target.
    setpgid(child, child);

    // waitpid returns 0 only while the child runs. The call that sees it end reaps it, and later
    // calls fail, so the answer stays false.
    auto alive = [&] {
        int status = 0;
        return waitpid(child, &status, WNOHANG) == 0;
    };
    auto fail = [&](const std::string& why) {
        end_tree(child);
        die(why);
    };

    Window win = 0;
    double ready = -1, expanded = -1;
    const double deadline = t0 + timeout_s * 1000;
    while (ready < 0 || (want_w && expanded < 0)) {
        if (now_ms() > deadline) fail("timed out waiting for the window");
        if (!alive()) die("the program ended early");
        // The tree is read again until a window turns up, because the window may belong to a
        // helper process started later. Once found, the window is kept.
        if (!win) {
            std::set<pid_t> pids;
            for (const auto& p : tree_of(child)) pids.insert(p.pid);
            win = find_window(dpy, DefaultRootWindow(dpy), pids);
        }
        if (win && ready < 0 && painted(dpy, win, bg_r, bg_g, bg_b)) ready = now_ms() - t0;
        if (win && want_w && expanded < 0) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, win, &a) && a.width == want_w && a.height == want_h) expanded = now_ms() - t0;
        }
        // Polls faster once the window is known, as this pause limits how finely both moments can
        // be timed.
        sleep_ms(win ? 4 : 10);
    }
    sleep_ms(int(idle_s * 1000));
    if (!alive()) die("the program ended while idle");

    std::vector<std::uint64_t> all;
    std::vector<std::string> lines;
    // Pages are made distinct per process for the proc lines, then once more over all processes. A
    // page shared by two processes is in both proc lines but once in mem_kb, so the lines can add
    // up to more than the total.
    for (const auto& p : tree_of(child)) {
        std::vector<std::uint64_t> own;
        if (!collect_pfns(p.pid, own)) continue;
        std::size_t n = distinct(own);
        all.insert(all.end(), own.begin(), own.begin() + long(n));
        lines.push_back("proc=" + std::to_string(p.pid) + " " + p.name + " " +
                        std::to_string(n * std::size_t(sysconf(_SC_PAGESIZE)) / 1024));
    }
    std::size_t pages = distinct(all);
    end_tree(child);
    XCloseDisplay(dpy);

    // Results are printed only after every step has succeeded, so a failed run gives no key=value
    // lines.
    std::printf("ready_ms=%.0f\n", ready);
    if (want_w) std::printf("expanded_ms=%.0f\n", expanded);
    std::printf("mem_kb=%zu\n", pages * std::size_t(sysconf(_SC_PAGESIZE)) / 1024);
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return 0;
}
