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
// --version V sets the entry's version (default 1.0.0); --readers N unpacks
// with N readers instead of one per core.
//
//   gearloft-install-bench --check --data DIR [--id ID]
//
// Runs the start-up sweep on DIR, then checks what a crash may leave: one
// record for ID whose version equals the text of the tool's VERSION file and
// whose sizeOnDisk matches the folder, or neither record nor folder; nothing
// else in the tools folder, no download, no temporary data file. Prints
// "consistent" or "inconsistent: <why>" and exits 0 or 1.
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

int check(const gl::core::DataPaths& paths, const std::string& id) {
    gl::install::startup_sweep(paths);
    auto fail = [](const std::string& why) {
        std::cout << "inconsistent: " << why << "\n";
        return 1;
    };
    const std::string folder = gl::core::tool_folder_name(id);
    std::error_code ec;
    for (gl::fs::directory_iterator it(paths.tools, ec); !ec && it != gl::fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != folder) return fail("left over: " + it->path().filename().string());
    for (gl::fs::directory_iterator it(paths.downloads, ec); !ec && it != gl::fs::directory_iterator(); it.increment(ec))
        return fail("download left: " + it->path().filename().string());
    for (gl::fs::directory_iterator it(paths.data, ec); !ec && it != gl::fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            return fail("temporary file left: " + it->path().filename().string());
    gl::core::Registry reg = gl::core::load_registry_as_written(paths.data);
    const bool has_folder = gl::fs::exists(paths.tools / folder);
    auto rec = reg.tools.find(id);
    if (rec == reg.tools.end()) {
        if (has_folder) return fail("a tool folder without a record");
        std::cout << "consistent (nothing installed)\n";
        return 0;
    }
    if (!has_folder) return fail("a record without its folder");
    std::ifstream in(paths.tools / folder / "VERSION");
    std::string on_disk;
    std::getline(in, on_disk);
    if (on_disk != rec->second.version) return fail("record " + rec->second.version + ", files " + on_disk);
    if (rec->second.sizeOnDisk != gl::install::folder_size(paths.tools / folder)) return fail("sizeOnDisk differs");
    std::cout << "consistent (" << on_disk << ")\n";
    return 0;
}

int main(int argc, char** argv) {
    std::string url, file, sha, exe, data, id = "benchtool", version = "1.0.0";
    bool checking = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            checking = true;
            continue;
        }
        if (i + 1 >= argc) return usage("missing value after " + a);
        std::string v = argv[++i];
        if (a == "--url") url = v;
        else if (a == "--file") file = v;
        else if (a == "--sha256") sha = v;
        else if (a == "--exe") exe = v;
        else if (a == "--data") data = v;
        else if (a == "--id") id = v;
        else if (a == "--version") version = v;
        else if (a == "--readers") gl::install::set_unpack_readers(std::atoi(v.c_str()));
        else return usage("unknown argument " + a);
    }
    if (checking) {
        if (data.empty()) return usage("missing --data");
        gl::core::DataPaths paths{data, gl::fs::path(data) / "tools", gl::fs::path(data) / "cache",
                            gl::fs::path(data) / "cache" / "downloads"};
        return check(paths, id);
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
    tool.version = version;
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
