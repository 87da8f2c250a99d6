// The start-up sweep: finishes or undoes what an install or a removal cut
// short left in the data folder, unless another launcher's install still
// works on it.
#include "install/internal.hpp"
#include "install/places.hpp"

#include "core/data.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gl::install {

using namespace detail;

namespace {

// The tool folder of an install or removal leftover, or nothing when the
// name is not one an install or a removal makes.
std::optional<std::string> leftover_owner(const std::string& name) {
    auto leftover = parse_leftover(name);
    if (!leftover) return std::nullopt;
    return leftover->folder;
}

// What a swap's journal says: the record of the new version, the old
// version's folder name (empty when there was none), and the record the
// registry held before (journals of older launchers have none).
struct SwapNote {
    std::optional<core::InstalledTool> record;
    std::string old;
    std::optional<core::InstalledTool> previous;
};

SwapNote read_swap_note(const fs::path& journal, const std::string& folder) {
    SwapNote out;
    auto text = platform::read_file(journal);
    if (!text) return out;
    auto note = core::parse_json(*text);
    if (!note || !note->is_object() || !note->contains("record")) return out;
    if (auto r = core::installed_from_json((*note)["record"])) out.record = *r;
    if (auto o = note->find("old"); o != note->end() && o->is_string()) out.old = o->get<std::string>();
    if (!out.old.empty() && (out.old.find('/') != std::string::npos || leftover_owner(out.old) != folder))
        out.old.clear();
    // Only a record of the same tool: the journal names the one it replaces.
    if (auto p = note->find("previous"); p != note->end() && out.record)
        if (auto r = core::installed_from_json(*p); r && r->id == out.record->id) out.previous = *r;
    return out;
}

// Finishes or undoes one interrupted swap from its journal. The journal goes
// last, so that a crash meanwhile leaves it for the next try.
void replay_journal(const core::DataPaths& paths, const fs::path& journal, const std::string& folder) {
    const SwapNote note = read_swap_note(journal, folder);
    const fs::path target = paths.tools / folder;
    const fs::path staging = paths.tools / staging_name(folder);
    if (note.record && note.record->path == core::path_text(target)) {
        const std::string& id = note.record->id;
        if (exists_no_follow(target) && !exists_no_follow(staging)) {
            // The new folder is in place: record it (again), then drop the old one.
            if (!core::put_installed(paths.data, *note.record)) return;  // retried at the next start
            if (!note.old.empty()) remove_all_quiet(paths.tools / note.old);
        } else if (!exists_no_follow(target) && !note.old.empty() && exists_no_follow(paths.tools / note.old)) {
            // Cut between the two renames: the old version goes back, its
            // record first (it is only missing when a program that drops
            // records of folders it cannot see wrote the registry meanwhile),
            // so that the start-up sweep's restore finishes a rename that
            // fails here.
            if (note.previous && !core::load_registry_as_written(paths.data).tools.contains(id))
                if (!core::put_installed(paths.data, *note.previous)) return;  // retried at the next start
            std::error_code ec;
            fs::rename(paths.tools / note.old, target, ec);
            if (ec) return;
        }
    }
    std::error_code ec;
    fs::remove(journal, ec);
}

// Temporary files of replacing writes ("<name>.tmp-<pid>-<n>") whose writer
// is gone.
void remove_stale_temp_files(const fs::path& folder, std::initializer_list<std::string_view> names) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view base : names) {
            auto pid = writer_of_temp(name, base);
            if (!pid) continue;
            if (*pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
                platform::wait_process_end(static_cast<int>(*pid), 0))
                doomed.push_back(it->path());
        }
    }
    for (const auto& p : doomed) {
        std::error_code e;
        fs::remove(p, e);
    }
}

std::vector<std::string> tools_folder_names(const core::DataPaths& paths) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(paths.tools, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// Swaps cut short, from their journals, each while holding the folder's
// lock file (one that another launcher holds is left to it); a journal cut
// short while it was written means the swap never began.
void finish_interrupted_swaps(const core::DataPaths& paths) {
    std::vector<std::string> journals;
    for (const auto& name : tools_folder_names(paths)) {
        if (auto folder = parse_journal_name(name)) {
            auto held = platform::try_lock_file(lock_path(paths, *folder));
            if (held && !held->has_value()) continue;
            replay_journal(paths, paths.tools / name, *folder);
        } else if (auto journal = journal_of_temp(name)) {
            journals.push_back(*journal);
        }
    }
    for (const auto& j : journals) remove_stale_temp_files(paths.tools, {j});
}

// Removals cut short: the record of a folder that was being removed goes
// (the removing folder itself goes with the leftovers).
void forget_interrupted_removals(const core::DataPaths& paths) {
    for (const auto& name : tools_folder_names(paths)) {
        auto leftover = parse_leftover(name);
        if (!leftover || leftover->kind != Leftover::Kind::removing || exists_no_follow(paths.tools / leftover->folder))
            continue;
        if (installing_elsewhere(paths, leftover->folder)) continue;
        const fs::path target = (paths.tools / leftover->folder).lexically_normal();
        for (const auto& [id, rec] : core::load_registry_as_written(paths.data).tools)
            if (!rec.external && fs::path(rec.path).lexically_normal() == target)
                (void)core::remove_installed(paths.data, id);  // retried at the next start
    }
}

// The names of the tools folder's entries that records point at.
std::set<std::string> recorded_folders(const core::DataPaths& paths) {
    std::set<std::string> recorded;
    for (const auto& [id, rec] : core::load_registry_as_written(paths.data).tools) {
        fs::path p = fs::path(rec.path).lexically_normal();
        if (p.parent_path() == paths.tools.lexically_normal()) recorded.insert(p.filename().string());
    }
    return recorded;
}

// A recorded tool whose folder is missing gets its newest old copy back.
void restore_missing_folders(const core::DataPaths& paths, const std::set<std::string>& recorded) {
    std::map<std::string, std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> newest_old;
    for (const auto& name : tools_folder_names(paths)) {
        auto leftover = parse_leftover(name);
        if (!leftover || recorded.count(name) || leftover->kind != Leftover::Kind::old_copy) continue;
        auto& best = newest_old[leftover->folder];
        const std::pair stamp{leftover->seconds, leftover->sequence};
        if (best.second.empty() || stamp >= best.first) best = {stamp, name};
    }
    for (const auto& [owner, best] : newest_old) {
        if (!recorded.count(owner) || exists_no_follow(paths.tools / owner)) continue;
        if (installing_elsewhere(paths, owner)) continue;
        std::error_code e;
        fs::rename(paths.tools / best.second, paths.tools / owner, e);
    }
}

// Leftovers an install or a removal can make, unless a record names the folder.
void remove_leftovers(const core::DataPaths& paths, const std::set<std::string>& recorded) {
    for (const auto& name : tools_folder_names(paths)) {
        auto owner = leftover_owner(name);
        if (owner && !recorded.count(name) && !installing_elsewhere(paths, *owner)) remove_all_quiet(paths.tools / name);
    }
}

// Temporary files of the data files' writes whose writer is gone.
void remove_stale_data_temp_files(const core::DataPaths& paths) {
    remove_stale_temp_files(paths.data, {"installed.json", "settings.json"});
    remove_stale_temp_files(paths.cache, {"catalog.json"});
}

// Every file in the downloads folder but a part a later try can go on from:
// one with its note, shorter than the file it names and written to lately.
// What an install still uses stays.
void clean_downloads(const core::DataPaths& paths) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(paths.downloads, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.push_back(it->path());
    for (const auto& p : files) {
        std::error_code e;
        auto st = fs::symlink_status(p, e);
        if (e || st.type() == fs::file_type::directory) continue;
        const std::string name = p.filename().string();
        if (auto owner = download_owner(name); owner && installing_elsewhere(paths, *owner)) continue;
        if (resumable_part(p)) continue;
        if (const fs::path part = p.parent_path() / p.stem(); note_path(part) == p && resumable_part(part)) continue;
        fs::remove(p, e);
    }
}

}  // namespace

void detail::finish_interrupted_swap(const core::DataPaths& paths, const std::string& folder) {
    const fs::path journal = paths.tools / journal_name(folder);
    if (exists_no_follow(journal)) replay_journal(paths, journal, folder);
}

void startup_sweep(const core::DataPaths& paths) {
    finish_interrupted_swaps(paths);
    forget_interrupted_removals(paths);
    // Read after the removals: a record they dropped names no folder.
    const std::set<std::string> recorded = recorded_folders(paths);
    restore_missing_folders(paths, recorded);
    remove_leftovers(paths, recorded);
    remove_stale_data_temp_files(paths);
    clean_downloads(paths);
}

}  // namespace gl::install
