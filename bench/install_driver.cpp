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
//   gearloft-install-bench --check --data DIR [--id ID] [--served FOLDER]
//
// Runs the start-up sweep on DIR, then checks what a crash may leave: one
// record for ID whose version equals the text of the tool's VERSION file and
// whose sizeOnDisk matches the folder, or neither record nor folder; nothing
// else in the tools folder, no temporary data file, and in the downloads
// folder nothing but a part kept for a resume: its note names a package of
// FOLDER (the folder the channel serves) by its file name and checksum, and
// the part is a true beginning of that package's bytes, shorter than it.
// Prints "consistent" or "inconsistent: <why>" and exits 0 or 1.
#include "install/install.hpp"
#include "install/places.hpp"

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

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

// Why the kept part `part` is not a true beginning of the served package its note names; nothing when it is.
std::optional<std::string> kept_part_problem(const gl::fs::path& part, const gl::fs::path& served) {
    auto note_text = gl::platform::read_file(gl::install::detail::note_path(part));
    if (!note_text) return "a part without its note";
    auto note_json = gl::core::parse_json(*note_text);
    if (!note_json) return "a note that is not JSON";
    gl::core::JsonReader note(*note_json);
    const auto url = note.required<std::string>("url");
    const auto sha256 = note.required<std::string>("sha256");
    if (!note.ok()) return "a note without url and sha256";
    if (served.empty()) return "a kept part, and no --served folder to compare it with";
    const std::string file = url.substr(url.rfind('/') + 1);
    auto package = gl::platform::read_file(served / file);
    if (!package) return "a note naming " + file + ", which the channel does not serve";
    auto digest = gl::platform::sha256(*package);
    if (!digest || gl::core::hex_lower(digest->data(), digest->size()) != sha256)
        return "a note whose checksum is not that of " + file;
    auto kept = gl::platform::read_file(part);
    if (!kept) return "a part that cannot be read";
    if (kept->size() >= package->size()) return "a part as long as " + file + " or longer";
    if (package->compare(0, kept->size(), *kept) != 0) return "a part that is not the beginning of " + file;
    return std::nullopt;
}

int check(const gl::core::DataPaths& paths, const std::string& id, const gl::fs::path& served) {
    gl::install::startup_sweep(paths);
    auto fail = [](const std::string& why) {
        std::cout << "inconsistent: " << why << "\n";
        return 1;
    };
    const std::string folder = gl::core::tool_folder_name(id);
    std::error_code ec;
    for (gl::fs::directory_iterator it(paths.tools, ec); !ec && it != gl::fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != folder) return fail("left over: " + it->path().filename().string());
    const gl::fs::path part = paths.downloads / gl::install::detail::part_name(folder);
    for (gl::fs::directory_iterator it(paths.downloads, ec); !ec && it != gl::fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path() == gl::install::detail::note_path(part) && gl::fs::exists(part)) continue;
        if (it->path() != part) return fail("download left: " + name);
        if (auto problem = kept_part_problem(it->path(), served)) return fail("download left: " + name + ", " + *problem);
    }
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
    std::string url, file, sha, exe, data, served, id = "benchtool", version = "1.0.0";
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
        else if (a == "--served") served = v;
        else if (a == "--version") version = v;
        else if (a == "--readers") gl::install::set_unpack_readers(std::atoi(v.c_str()));
        else return usage("unknown argument " + a);
    }
    if (checking) {
        if (data.empty()) return usage("missing --data");
        gl::core::DataPaths paths{data, gl::fs::path(data) / "tools", gl::fs::path(data) / "cache",
                            gl::fs::path(data) / "cache" / "downloads"};
        return check(paths, id, served);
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
