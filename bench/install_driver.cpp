// gearloft-install-bench: runs the install pipeline once against a channel
// and prints how long it took and how much the peak resident memory grew.
//
//   GEARLOFT_CHANNEL_KEY=<key> gearloft-install-bench --url URL --file NAME
//       --sha256 HEX --exe PATH --data DIR [--id ID]
//
// Output, one line: "elapsed_ms=<n> peak_growth_kib=<n> rss_before_kib=<n>"
// followed by " <phase>_ms=<n>" for each phase, the time from its first
// progress event to the next phase's.
// The data folder must be empty or missing; the tool ends up in DIR/tools.
#include "install/install.hpp"

#include "core/events.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB; -1 when absent.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

int usage(const std::string& why) {
    std::cerr << "gearloft-install-bench: " << why
              << "\nusage: GEARLOFT_CHANNEL_KEY=<key> gearloft-install-bench --url URL --file NAME --sha256 HEX"
                 " --exe PATH --data DIR [--id ID]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, file, sha, exe, data, id = "benchtool";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + a);
        std::string v = argv[++i];
        if (a == "--url") url = v;
        else if (a == "--file") file = v;
        else if (a == "--sha256") sha = v;
        else if (a == "--exe") exe = v;
        else if (a == "--data") data = v;
        else if (a == "--id") id = v;
        else return usage("unknown argument " + a);
    }
    if (url.empty() || file.empty() || exe.empty() || data.empty()) return usage("missing arguments");
    const char* key = std::getenv("GEARLOFT_CHANNEL_KEY");
    if (!key || !*key) return usage("GEARLOFT_CHANNEL_KEY is not set");

    gl::core::DataPaths paths;
    paths.data = data;
    paths.tools = paths.data / "tools";
    paths.cache = paths.data / "cache";
    paths.downloads = paths.cache / "downloads";
    std::error_code ec;
    gl::fs::create_directories(paths.tools, ec);
    gl::fs::create_directories(paths.downloads, ec);
    if (ec) {
        std::cerr << "gearloft-install-bench: cannot create " << data << ": " << ec.message() << "\n";
        return 1;
    }

    gl::catalog::CatalogTool tool;
    tool.id = id;
    tool.name = id;
    tool.version = "1.0.0";
    tool.file = file;
    tool.exe = exe;
    tool.sha256 = sha;
    gl::core::ChannelConfig channel{url, key, ""};

    // First event of each phase, in order.
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> phases;
    gl::core::events::listen(gl::core::events::kInstallProgress, [&](const gl::Json& p) {
        std::string phase = p.value("phase", "");
        std::lock_guard lock(mutex);
        if (phases.empty() || phases.back().first != phase) phases.emplace_back(phase, Clock::now());
    });

    const long rss_before = status_kib("VmRSS:");
    const bool peak_reset = reset_peak();
    const long hwm_before = status_kib("VmHWM:");
    auto start = std::chrono::steady_clock::now();
    auto result = gl::install::run_install(paths, tool, channel);
    auto elapsed = std::chrono::steady_clock::now() - start;
    const long hwm_after = status_kib("VmHWM:");
    if (!result) {
        std::cerr << "gearloft-install-bench: install failed: " << result.error() << "\n";
        return 1;
    }
    // Without the reset the peak may predate the install; growth is then
    // measured from the older peak and can only understate.
    const long base = peak_reset ? rss_before : hwm_before;
    std::cout << "elapsed_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
              << " peak_growth_kib=" << (hwm_after - base) << " rss_before_kib=" << rss_before;
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i + 1 < phases.size(); ++i)
        std::cout << " " << phases[i].first << "_ms="
                  << std::chrono::duration_cast<std::chrono::milliseconds>(phases[i + 1].second - phases[i].second).count();
    std::cout << "\n";
    return 0;
}
