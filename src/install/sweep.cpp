// The start-up sweep: finishes or undoes what an install or a removal cut
// short left in the data folder, unless another launcher's install still
// works on it.
#include "install/internal.hpp"

#include "core/data.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gl::install {

using namespace detail;

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The tool folder name of an install or removal leftover ("x.staging",
// "x.old-17...", "x.removing"), or nothing when the name is not one an
// install or a removal makes.
std::optional<std::string> leftover_owner(const std::string& name) {
    std::string owner;
    if (name.ends_with(".staging")) {
        owner = name.substr(0, name.size() - 8);
    } else if (name.ends_with(kRemoving)) {
        owner = name.substr(0, name.size() - kRemoving.size());
    } else if (auto at = name.rfind(".old-"); at != std::string::npos && all_digits(name.substr(at + 5))) {
        owner = name.substr(0, at);
    } else {
        return std::nullopt;
    }
    if (owner.empty() || core::tool_folder_name(owner) != owner) return std::nullopt;
    return owner;
}

// Finishes or undoes one interrupted swap from its journal.
void replay_journal(const core::DataPaths& paths, const fs::path& journal, const std::string& folder) {
    auto text = platform::read_file(journal);
    std::optional<core::InstalledTool> record;
    std::string old;
    if (text) {
        if (auto note = core::parse_json(*text); note && note->is_object() && note->contains("record")) {
            if (auto r = core::installed_from_json((*note)["record"])) record = *r;
            if (auto o = note->find("old"); o != note->end() && o->is_string()) old = o->get<std::string>();
        }
    }
    if (!old.empty() && (old.find('/') != std::string::npos || leftover_owner(old) != folder)) old.clear();
    const fs::path target = paths.tools / folder;
    const fs::path staging = paths.tools / (folder + ".staging");
    if (record && record->path == core::path_text(target)) {
        if (exists_no_follow(target) && !exists_no_follow(staging)) {
            // The new folder is in place: record it (again), then drop the old one.
            if (!core::put_installed(paths.data, *record)) return;  // retried at the next start
            if (!old.empty()) remove_all_quiet(paths.tools / old);
        } else if (!exists_no_follow(target) && !old.empty() && exists_no_follow(paths.tools / old)) {
            // Cut between the two renames: the old version goes back.
            std::error_code ec;
            fs::rename(paths.tools / old, target, ec);
        }
    }
    std::error_code ec;
    fs::remove(journal, ec);
}

// Temporary files of replacing writes ("<name>.tmp-<pid>-<n>") whose writer
// is gone.
void remove_stale_temp_files(const fs::path& folder, std::initializer_list<const char*> names) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* base : names) {
            const std::string prefix = std::string(base) + ".tmp-";
            if (!name.starts_with(prefix)) continue;
            std::string rest = name.substr(prefix.size());
            auto dash = rest.find('-');
            if (dash == std::string::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
                continue;
            int pid = std::atoi(rest.substr(0, dash).c_str());
            if (pid <= 0 || platform::wait_process_end(pid, 0)) doomed.push_back(it->path());
        }
    }
    for (const auto& p : doomed) {
        std::error_code e;
        fs::remove(p, e);
    }
}

}  // namespace

void startup_sweep(const core::DataPaths& paths) {
    std::error_code ec;
    auto list_tools = [&] {
        std::vector<std::string> names;
        std::error_code e;
        for (fs::directory_iterator it(paths.tools, e); !e && it != fs::directory_iterator(); it.increment(e))
            names.push_back(it->path().filename().string());
        return names;
    };

    // 1. Swaps cut short, from their journals; a journal cut short while it
    //    was written means the swap never began.
    std::vector<std::string> journals;
    for (const auto& name : list_tools()) {
        if (name.size() > 6 && name.front() == '.' && name.ends_with(".swap")) {
            if (!installing_elsewhere(paths, name.substr(1, name.size() - 6)))
                replay_journal(paths, paths.tools / name, name.substr(1, name.size() - 6));
        }
        else if (name.front() == '.' && name.find(".swap.tmp-") != std::string::npos)
            journals.push_back(name.substr(0, name.find(".swap.tmp-") + 5));
    }
    for (const auto& j : journals) remove_stale_temp_files(paths.tools, {j.c_str()});

    // 2. Removals cut short: the record of a folder that was being removed
    //    goes (the removing folder itself goes with the leftovers below).
    for (const auto& name : list_tools()) {
        auto owner = leftover_owner(name);
        if (!owner || !name.ends_with(kRemoving) || exists_no_follow(paths.tools / *owner)) continue;
        if (installing_elsewhere(paths, *owner)) continue;
        const fs::path target = (paths.tools / *owner).lexically_normal();
        for (const auto& [id, rec] : core::load_registry_as_written(paths.data).tools)
            if (!rec.external && fs::path(rec.path).lexically_normal() == target)
                (void)core::remove_installed(paths.data, id);  // retried at the next start
    }

    // 3. A recorded tool whose folder is missing gets its newest old copy back.
    core::Registry written = core::load_registry_as_written(paths.data);
    std::set<std::string> recorded;
    for (const auto& [id, rec] : written.tools) {
        fs::path p = fs::path(rec.path).lexically_normal();
        if (p.parent_path() == paths.tools.lexically_normal()) recorded.insert(p.filename().string());
    }
    std::map<std::string, std::pair<std::uint64_t, std::string>> newest_old;
    for (const auto& name : list_tools()) {
        auto owner = leftover_owner(name);
        if (!owner || recorded.count(name) || name.ends_with(".staging") || name.ends_with(kRemoving)) continue;
        auto at = name.rfind(".old-");
        // leftover_owner saw digits only; a number too large to hold counts as the largest.
        const std::uint64_t n = core::parse_decimal(std::string_view(name).substr(at + 5)).value_or(UINT64_MAX);
        auto& best = newest_old[*owner];
        if (best.second.empty() || n >= best.first) best = {n, name};
    }
    for (const auto& [owner, best] : newest_old) {
        if (!recorded.count(owner) || exists_no_follow(paths.tools / owner)) continue;
        if (installing_elsewhere(paths, owner)) continue;
        std::error_code e;
        fs::rename(paths.tools / best.second, paths.tools / owner, e);
    }

    // 4. Leftovers an install or a removal can make, unless a record names the folder.
    for (const auto& name : list_tools()) {
        auto owner = leftover_owner(name);
        if (owner && !recorded.count(name) && !installing_elsewhere(paths, *owner)) remove_all_quiet(paths.tools / name);
    }

    // 5. Temporary files of the data files' writes whose writer is gone.
    remove_stale_temp_files(paths.data, {"installed.json", "settings.json"});
    remove_stale_temp_files(paths.cache, {"catalog.json"});

    // 6. Every file in the downloads folder but a part a later try can go on
    //    from: one with its note, shorter than the file it names and written
    //    to lately.
    ec.clear();
    std::vector<fs::path> files;
    for (fs::directory_iterator it(paths.downloads, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.push_back(it->path());
    for (const auto& p : files) {
        std::error_code e;
        auto st = fs::symlink_status(p, e);
        if (e || st.type() == fs::file_type::directory) continue;
        // "<folder>.part" and what sits beside it, unless an install still uses it.
        const std::string name = p.filename().string();
        if (auto at = name.rfind(".part"); at != std::string::npos && installing_elsewhere(paths, name.substr(0, at)))
            continue;
        if (resumable_part(p) || (name.ends_with(".part.json") && resumable_part(p.parent_path() / p.stem())))
            continue;
        fs::remove(p, e);
    }
}

}  // namespace gl::install
