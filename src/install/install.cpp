#include "install/install.hpp"
#include "install/internal.hpp"

#include "core/events.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace gl::install {

namespace detail {

bool stop_requested(const InstallControl& control) { return control.cancelled && control.cancelled(); }

void emit(const std::string& id, const char* phase, const std::string& message, std::uint64_t received,
          std::uint64_t total) {
    core::events::emit(core::events::kInstallProgress, progress_to_json({id, phase, received, total, message}));
}

void remove_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void remove_all_quiet(const fs::path& p) { (void)platform::remove_tree(p); }

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace detail

using namespace detail;

namespace detail {

// The turn of one tool folder within the process: installs that would share
// the part file, the staging folder and the swap, and the other changes of
// the tool (uninstall, disconnect, adoption), wait for each other. Timed, so
// that a waiting install still sees its cancel. `removals` counts the
// uninstalls that wait for the turn or hold it: installs of the folder that
// have not reached their swap give way to them.
struct FolderTurn {
    std::timed_mutex mutex;
    std::atomic<int> removals{0};
};

}  // namespace detail

namespace {

constexpr int kSwapAttempts = 5;
constexpr auto kSwapWait = std::chrono::milliseconds(200);
constexpr const char* kBackgroundToolId = "fabricor";

std::atomic<StopHook> g_stop_hook{nullptr};
std::atomic<int> g_unpack_readers{0};

bool stop_at(InstallStep step) {
    auto hook = g_stop_hook.load();
    return hook && hook(step);
}

std::string stopped_text(InstallStep step) {
    return "Install stopped at step " + std::to_string(static_cast<int>(step)) + " by a test";
}

std::shared_ptr<FolderTurn> folder_turn(const std::string& folder) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<FolderTurn>> turns;
    std::lock_guard lock(guard);
    auto& slot = turns[folder];
    if (!slot) slot = std::make_shared<FolderTurn>();
    return slot;
}

constexpr auto kLockPoll = std::chrono::milliseconds(100);

// Takes the lock file of a tool folder, across the launchers that share the
// data folder, waiting as long as another holds it unless `give_up` says so
// (asked about every 100 ms). Nothing when it gave up.
std::expected<std::optional<platform::FileLock>, platform::LockError> lock_folder_file(
    const fs::path& lock, const std::function<bool()>& give_up) {
    (void)platform::create_dirs_with_mode(lock.parent_path(), 0755);
    for (;;) {
        auto held = platform::lock_file(lock, static_cast<int>(kLockPoll.count()));
        if (held) return std::optional<platform::FileLock>(std::move(*held));
        if (held.error().kind != platform::LockError::Kind::timed_out) return std::unexpected(held.error());
        if (give_up && give_up()) return std::nullopt;
    }
}

// Whether the registry, as written, holds a record of the launcher's own
// copy of `id`: an install asked for then is an update.
bool own_copy_recorded(const core::DataPaths& paths, const std::string& id) {
    const core::Registry reg = core::load_registry_as_written(paths.data);
    auto it = reg.tools.find(id);
    return it != reg.tools.end() && !it->second.external;
}

// One install's way of being stopped: the caller's control, and an uninstall
// of the same tool asked for before the swap, which wins. Which of the two
// stopped it decides the text.
class InstallRun {
public:
    InstallRun(const InstallControl& caller, std::shared_ptr<FolderTurn> turn, std::string name, bool updating)
        : caller_(caller), turn_(std::move(turn)), name_(std::move(name)), updating_(updating) {
        control.cancelled = [this] { return gave_way() || stop_requested(caller_); };
        control.commit = caller_.commit;
    }
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    // True once an uninstall of the tool was seen; stays true.
    bool gave_way() {
        if (turn_->removals.load() > 0) removed_.store(true);
        return removed_.load();
    }
    std::string stop_text() const {
        return removed_.load() ? uninstalled_meanwhile_message(name_, updating_) : std::string(kInstallCancelled);
    }
    bool updating() const { return updating_; }
    const std::string& name() const { return name_; }

    InstallControl control;  // what the pipeline's steps ask

private:
    const InstallControl& caller_;
    std::shared_ptr<FolderTurn> turn_;
    std::string name_;
    bool updating_;
    std::atomic<bool> removed_{false};
};

}  // namespace

// An install keeps the lock file of its tool folder, so that launchers on one
// data folder take turns per tool as installs within one launcher do, and a
// start-up sweep leaves alone what another launcher's install still uses.
bool detail::installing_elsewhere(const core::DataPaths& paths, const std::string& folder) {
    auto lock = platform::try_lock_file(lock_path(paths, folder));
    return lock && !lock->has_value();
}

namespace {

bool is_retryable_rename_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::device_or_resource_busy;
}

// Unpacks on the blocking pool and waits for it; a refused package leaves
// no staging folder.
std::expected<void, std::string> unpack(const fs::path& part, const fs::path& staging, const std::string& exe,
                                        const std::function<bool()>& cancelled) {
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    core::pool::run_blocking([done, part, staging, exe, cancelled, readers = g_unpack_readers.load()] {
        try {
            done->set_value(unpack_package(part, staging, exe, readers, cancelled));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        auto r = result.get();
        if (!r) remove_all_quiet(staging);
        return r;
    } catch (const std::exception& e) {
        return std::unexpected("Unpack task failed: " + std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("Unpack task failed: the unpacking ended abnormally"));
    }
}

// A test may stop the install right after `step`; the text says where.
std::optional<std::string> stopped_by_test(InstallStep step) {
    if (stop_at(step)) return stopped_text(step);
    return std::nullopt;
}

// What the swap does for one tool beyond moving folders: Fabricor may keep a
// background instance (one without a window) running from the old folder,
// which would hold the folder and be left on old files; it is ended before
// the swap and again between retries of the move.
using CloseBeforeSwap = std::function<std::expected<int, std::string>(const fs::path& exe)>;

CloseBeforeSwap close_before_swap(const catalog::CatalogTool& tool) {
    if (tool.id == kBackgroundToolId) return close_background_fabricor;
    return nullptr;
}

// "<image> (process <pid>) runs from it"
std::string runs_from_text(const platform::ProcessEntry& p) {
    return p.image_name + " (process " + std::to_string(p.pid) + ") runs from it";
}

// What runs from the installed folder that the swap would not end itself
// (it ends only windowless instances of the tool that keeps running
// unseen): the swap would refuse it, so the install is refused before it
// downloads anything. A process table that cannot be read tells nothing
// here; the swap looks again.
std::optional<std::string> running_from_folder(const InstallPlaces& at, const catalog::CatalogTool& tool) {
    if (!exists_no_follow(at.target)) return std::nullopt;
    auto inside = platform::processes_inside(at.target);
    if (!inside) return std::nullopt;
    std::set<int> closed_by_swap;
    if (close_before_swap(tool)) {
        if (auto own = platform::processes_running(at.target / fs::path(tool.exe)))
            for (const auto& p : *own)
                if (!platform::process_has_visible_window(p.pid)) closed_by_swap.insert(p.pid);
    }
    for (const auto& p : *inside)
        if (!closed_by_swap.contains(p.pid)) return runs_from_text(p);
    return std::nullopt;
}

// Until the swap, all an install has made is its part file and its staging
// folder (its own while it holds the folder lock; the start-up sweep removes
// the same two after a crash): a cancel removes them, and the tool folder and
// its record were never touched. A download stopped halfway keeps its part
// and note, so that the next try goes on from it.
std::unexpected<std::string> cancelled_before_swap(const InstallPlaces& at, const InstallRun& run) {
    remove_all_quiet(at.staging);
    if (!resumable_part(at.part)) forget_part(at.part);
    return std::unexpected(run.stop_text());
}

// The first phase: download, verify and unpack into the staging folder.
// Nothing installed changes; the answer is the record the swap will write.
std::expected<core::InstalledTool, std::string> stage_package(const core::DataPaths& paths, const InstallPlaces& at,
                                                              const catalog::CatalogTool& tool,
                                                              const core::ChannelConfig& channel,
                                                              const InstallRun& run) {
    const InstallControl& control = run.control;
    const auto cancel_point = [&] { return stop_requested(control); };
    // A registry that cannot be read would refuse the record at the end:
    // fail before anything changes.
    if (auto problem = core::registry_write_problem(paths.data)) return std::unexpected(*problem);
    if (auto runs = running_from_folder(at, tool))
        return std::unexpected(tool_running_message(tool.name.empty() ? tool.id : tool.name, *runs));
    if (cancel_point()) return cancelled_before_swap(at, run);

    // A package an earlier try verified and kept is used again when it still
    // matches; otherwise the channel sends it.
    std::optional<std::string> kept = reuse_verified_part(tool, at.part, control);
    if (cancel_point()) return cancelled_before_swap(at, run);
    auto digest = kept ? std::expected<std::string, std::string>(*kept) : download(tool, at.part, channel, control);
    if (cancel_point()) return cancelled_before_swap(at, run);
    if (!digest) return std::unexpected(digest.error());
    if (!tool.sha256.empty()) {
        if (!kept) emit(tool.id, "verifying", "Verifying package");
        if (!digest_matches(*digest, tool.sha256)) {
            forget_part(at.part);
            return std::unexpected(std::string("Package failed its checksum. Nothing was installed"));
        }
    }
    if (auto stop = stopped_by_test(InstallStep::Downloaded)) return std::unexpected(*stop);

    emit(tool.id, "extracting", "Unpacking files");
    if (auto cleared = platform::remove_tree(at.staging); !cleared)
        return std::unexpected("Cannot remove the files an earlier install left: " + cleared.error());
    if (auto made = platform::create_dirs_with_mode(at.staging.parent_path(), 0755); !made)
        return std::unexpected("Cannot create install folder: " + made.error());
    if (auto made = platform::create_dir_with_mode(at.staging, 0755); !made)
        return std::unexpected("Cannot create install folder: " + made.error());
    auto unpacked = unpack(at.part, at.staging, tool.exe, control.cancelled);
    if (cancel_point()) return cancelled_before_swap(at, run);
    if (!unpacked) return std::unexpected(unpacked.error());
    if (auto stop = stopped_by_test(InstallStep::Unpacked)) return std::unexpected(*stop);

    core::InstalledTool record;
    record.id = tool.id;
    record.version = tool.version;
    record.path = core::path_text(at.target);
    record.exe = tool.exe;
    record.sizeOnDisk = folder_size(at.staging);
    record.args = tool.args;
    record.external = false;
    return record;
}

// Moves the installed folder aside, retrying while something holds it.
// When the folder stays held the staged files go too; when closing the
// background instance fails they stay for the start-up sweep.
std::expected<void, std::string> move_old_aside(const InstallPlaces& at, const fs::path& aside, const fs::path& exe,
                                                const CloseBeforeSwap& close) {
    auto held = [&](const std::string& why) {
        remove_all_quiet(at.staging);
        return std::unexpected("Cannot replace the old version, is it still running? (" + why + ")");
    };
    // Linux lets a running program's folder be renamed away; the tool would
    // then run on from files that are deleted a moment later.
    if (auto busy = folder_in_use(at.target)) return held(*busy);
    // A folder of that name can only be a leftover of an interrupted swap.
    remove_all_quiet(aside);
    for (int attempt = 1;; ++attempt) {
        std::error_code ec;
        fs::rename(at.target, aside, ec);
        if (!ec) return {};
        if (attempt == kSwapAttempts || !is_retryable_rename_error(ec)) return held(core::os_error_text(ec));
        std::this_thread::sleep_for(kSwapWait);
        if (close) {
            if (auto closed = close(exe); !closed) return std::unexpected(closed.error());
        }
    }
}

// The second phase: the staged folder takes the tool folder's place and the
// record is written, under a journal that lets the next start finish or undo
// a swap cut short.
std::expected<core::InstalledTool, std::string> swap_and_record(const core::DataPaths& paths, const InstallPlaces& at,
                                                                const catalog::CatalogTool& tool,
                                                                core::InstalledTool record) {
    emit(tool.id, "finalizing", "Finishing install");
    const CloseBeforeSwap close = close_before_swap(tool);
    const bool replacing = exists_no_follow(at.target);
    const fs::path exe_path = at.target / fs::path(tool.exe);
    if (replacing && close) {
        auto closed = close(exe_path);
        if (!closed) {
            keep_verified_part(at.part, tool.sha256);
            return std::unexpected(closed.error());
        }
        if (*closed > 0) emit(tool.id, "finalizing", "Closed background Fabricor");
    }
    const fs::path aside = at.old_copy(core::now_unix_seconds());
    record.installedAt = core::now_unix_seconds();

    // The journal names the record to write once the new folder is in place,
    // and the record the registry held before, so that undoing a swap cut
    // short between its two renames puts back folder and record together.
    Json note = Json::object();
    note["record"] = core::installed_to_json(record);
    note["old"] = replacing ? aside.filename().string() : std::string();
    const core::Registry before = core::load_registry_as_written(paths.data);
    if (auto prev = before.tools.find(tool.id); prev != before.tools.end())
        note["previous"] = core::installed_to_json(prev->second);
    if (auto w = platform::replace_file(at.journal, core::dump_compact(note)); !w)
        return std::unexpected("Install failed: " + w.error());
    if (auto stop = stopped_by_test(InstallStep::JournalWritten)) return std::unexpected(*stop);
    auto drop_journal = [&] { remove_quiet(at.journal); };

    if (replacing) {
        if (auto moved = move_old_aside(at, aside, exe_path, close); !moved) {
            drop_journal();
            // The tool runs (it was started after the install looked): the
            // verified package waits for the next try, which then needs no
            // download.
            keep_verified_part(at.part, tool.sha256);
            return std::unexpected(moved.error());
        }
        if (auto stop = stopped_by_test(InstallStep::OldMovedAside)) return std::unexpected(*stop);
    }
    std::error_code ec;
    fs::rename(at.staging, at.target, ec);
    if (ec) {
        std::error_code ignored;
        if (replacing) fs::rename(aside, at.target, ignored);
        remove_all_quiet(at.staging);
        drop_journal();
        return std::unexpected("Install failed: " + core::os_error_text(ec));
    }
    if (auto stop = stopped_by_test(InstallStep::NewMovedIn)) return std::unexpected(*stop);

    // Register before the old files go, so the record never lags behind
    // the folder. A failed save keeps the journal: the next start retries it.
    forget_part(at.part);
    if (auto saved = core::put_installed(paths.data, record); !saved) {
        if (replacing) remove_all_quiet(aside);
        return std::unexpected(saved.error());
    }
    if (auto stop = stopped_by_test(InstallStep::Recorded)) return std::unexpected(*stop);
    if (replacing) remove_all_quiet(aside);
    if (auto stop = stopped_by_test(InstallStep::OldRemoved)) return std::unexpected(*stop);
    drop_journal();
    if (auto stop = stopped_by_test(InstallStep::Finished)) return std::unexpected(*stop);
    return record;
}

// Whether `inner` is `folder` or lies inside it, links resolved.
bool lies_within(const fs::path& inner, const fs::path& folder) {
    for (fs::path p = inner.lexically_normal(); !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::equivalent(p, folder, ec)) return true;
        if (p == p.parent_path()) break;
    }
    return false;
}

// A connected copy belongs to the user: an install puts the launcher's own
// copy in the launcher's folder and only replaces the record. Should the
// user's copy live in that very folder, the swap would delete it, so the
// install is refused before anything is fetched.
std::optional<std::string> connected_copy_in_the_way(const core::DataPaths& paths, const catalog::CatalogTool& tool,
                                                     const fs::path& target) {
    // as written: a copy whose program is missing may still hold the user's files
    for (const auto& [id, rec] : core::load_registry_as_written(paths.data).tools) {
        if (rec.external && lies_within(fs::path(rec.path), target))
            return "Your own copy of " + (id == tool.id && !tool.name.empty() ? tool.name : id) + " is in " +
                   core::path_text(target) +
                   ", which an install would replace. Move it elsewhere and connect it again first";
    }
    return std::nullopt;
}

std::expected<core::InstalledTool, std::string> install_locked(const core::DataPaths& paths, const InstallPlaces& at,
                                                               const catalog::CatalogTool& tool,
                                                               const core::ChannelConfig& channel, InstallRun& run) {
    // What another process left of a swap of this folder is settled first;
    // then an update of a tool uninstalled while it waited has nothing to do.
    finish_interrupted_swap(paths, at.folder);
    if (run.updating() && !own_copy_recorded(paths, tool.id))
        return std::unexpected(uninstalled_meanwhile_message(run.name(), true));
    if (auto own = connected_copy_in_the_way(paths, tool, at.target)) return std::unexpected(*own);
    auto staged = stage_package(paths, at, tool, channel, run);
    if (!staged) return staged;
    // The last moment a cancel or an uninstall is honoured: from here on the
    // install changes what is installed (and may end a running background
    // instance), so it runs to its end, and an uninstall waits for it.
    const InstallControl& control = run.control;
    if (run.gave_way() || (control.commit ? !control.commit() : stop_requested(control)))
        return cancelled_before_swap(at, run);
    return swap_and_record(paths, at, tool, std::move(*staged));
}

}  // namespace

Json progress_to_json(const InstallProgress& p) { return p; }


bool digest_matches(std::string_view computed, std::string_view expected) {
    return core::iequals(computed, expected);
}

std::uint64_t folder_size(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code e;
        auto st = fs::symlink_status(p, e);
        if (e) continue;
        if (st.type() == fs::file_type::directory) {
            total += folder_size(p);
        } else if (st.type() == fs::file_type::symlink) {
            // A link's own size is the length of the path it holds.
            auto to = fs::read_symlink(p, e);
            if (!e) total += to.native().size();
        } else if (st.type() == fs::file_type::regular) {
            auto size = fs::file_size(p, e);
            if (!e) total += size;
        }
    }
    return total;
}

void flatten_single_top_folder(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        entries.push_back(it->path());
    }
    if (entries.size() != 1) return;
    auto st = fs::symlink_status(entries[0], ec);
    if (ec || st.type() != fs::file_type::directory) return;

    // Move the top folder out of the way first, so an entry inside it that
    // bears the same name as the folder itself can move up too.
    fs::path top = entries[0];
    for (int n = 0;; ++n) {
        fs::path tmp = folder / (".flatten-" + std::to_string(n));
        if (exists_no_follow(tmp)) continue;
        fs::rename(top, tmp, ec);
        if (ec) return;
        top = tmp;
        break;
    }
    fs::directory_iterator inner(top, ec);
    if (!ec) {
        std::vector<fs::path> children;
        for (; inner != fs::directory_iterator(); inner.increment(ec)) {
            if (ec) break;
            children.push_back(inner->path());
        }
        for (const auto& child : children) {
            std::error_code ignored;
            fs::rename(child, folder / child.filename(), ignored);
        }
    }
    remove_all_quiet(top);
}

std::expected<int, std::string> close_background_fabricor(const fs::path& exe) {
    // Instances of exactly this executable (paths resolved, so a data folder
    // behind a link matches), never a same-named program elsewhere.
    auto running = platform::processes_running(exe);
    if (!running) return std::unexpected("Cannot inspect running Fabricor: " + running.error());
    int ended = 0;
    for (const auto& proc : *running) {
        if (platform::process_has_visible_window(proc.pid)) continue;
        if (auto killed = platform::signal_process(proc.pid, /*force=*/true); !killed)
            return std::unexpected("Cannot close background Fabricor: " + killed.error());
        if (!platform::wait_process_end(proc.pid, 5000))
            return std::unexpected(std::string("Background Fabricor did not exit in time"));
        ++ended;
    }
    return ended;
}

std::expected<void, std::string> remove_tool_folder(const core::DataPaths& paths, const std::string& folder_name,
                                                    const std::string& id) {
    const fs::path folder = paths.tools / folder_name;
    const fs::path removing = paths.tools / removing_name(folder_name);
    if (exists_no_follow(folder)) {
        // A removing folder left by an earlier crash would block the rename.
        if (auto cleared = platform::remove_tree(removing); !cleared)
            return std::unexpected("Could not remove the folder an earlier removal left: " + cleared.error());
        std::error_code ec;
        fs::rename(folder, removing, ec);
        if (ec) return std::unexpected("Could not remove the folder, is the tool running? (" + core::os_error_text(ec) + ")");
    }
    if (auto removed = core::remove_installed(paths.data, id); !removed) return removed;
    remove_all_quiet(removing);  // what stays goes at the next start-up sweep
    return {};
}

std::expected<std::optional<std::string>, std::string> process_in_folder(const fs::path& folder) {
    auto inside = platform::processes_inside(folder);
    if (!inside) return std::unexpected(inside.error());
    if (inside->empty()) return std::nullopt;
    return runs_from_text(inside->front());
}

std::optional<std::string> folder_in_use(const fs::path& folder) {
    auto found = process_in_folder(folder);
    return found ? *found : found.error();
}

std::string tool_running_message(std::string_view name, std::string_view what_runs) {
    return std::string(name) + " is running. Stop it, then try again (" + std::string(what_runs) + ")";
}

std::string uninstalled_meanwhile_message(std::string_view name, bool updating) {
    return std::string(name) + " was uninstalled meanwhile; nothing was " + (updating ? "updated" : "installed");
}

struct ToolTurn::Held {
    std::shared_ptr<FolderTurn> turn;
    bool removal = false;
    std::unique_lock<std::timed_mutex> within;
    platform::FileLock across;
    ~Held() {
        if (removal) turn->removals.fetch_sub(1);
    }
};

ToolTurn::ToolTurn() = default;
ToolTurn::ToolTurn(ToolTurn&&) noexcept = default;
ToolTurn& ToolTurn::operator=(ToolTurn&&) noexcept = default;
ToolTurn::~ToolTurn() = default;

std::expected<ToolTurn, std::string> take_tool_turn(const core::DataPaths& paths, const std::string& folder,
                                                    ChangeKind kind) {
    auto held = std::make_unique<ToolTurn::Held>();
    held->turn = folder_turn(folder);
    if (kind == ChangeKind::removal) {
        held->removal = true;
        held->turn->removals.fetch_add(1);
    }
    held->within = std::unique_lock(held->turn->mutex);
    auto file = lock_folder_file(lock_path(paths, folder), nullptr);
    if (!file) return std::unexpected("Cannot lock " + folder + " for this change: " + file.error().message);
    held->across = std::move(**file);
    finish_interrupted_swap(paths, folder);
    ToolTurn out;
    out.held_ = std::move(held);
    return out;
}

std::expected<core::InstalledTool, std::string> run_install(const core::DataPaths& paths, const catalog::CatalogTool& tool,
                                                      const core::ChannelConfig& channel,
                                                      const InstallControl& control) {
    auto fail = [&](std::string message) -> std::expected<core::InstalledTool, std::string> {
        emit(tool.id, "failed", message);
        return std::unexpected(std::move(message));
    };
    if (tool.status != "available") return fail("This tool is not released yet");
    if (tool.file.empty() || tool.exe.empty()) return fail("Catalog entry has no package or exe");
    if (auto problem = exe_path_problem(tool.exe)) return fail(*problem);
    const InstallPlaces at(paths, core::tool_folder_name(tool.id));
    auto turn = folder_turn(at.folder);
    // Whether the tool is installed is looked at when the install is asked
    // for (before "queued" and before it waits for its turn): an uninstall
    // that comes after that turns this update into nothing.
    InstallRun run(control, turn, tool.name.empty() ? tool.id : tool.name, own_copy_recorded(paths, tool.id));
    emit(tool.id, "queued", "Preparing");
    std::unique_lock guard(turn->mutex, std::defer_lock);
    while (!guard.try_lock_for(kLockPoll))
        if (stop_requested(run.control)) return fail(run.stop_text());
    // Then across processes, the same way.
    auto held = lock_folder_file(at.lock, [&] { return stop_requested(run.control); });
    if (!held) return fail("Cannot lock the install of " + tool.id + ": " + held.error().message);
    if (!*held) return fail(run.stop_text());
    auto result = install_locked(paths, at, tool, channel, run);
    if (!result) return fail(result.error());
    emit(tool.id, "done", "Installed");
    return result;
}


void set_stop_hook(StopHook hook) { g_stop_hook.store(hook); }

void set_unpack_readers(int readers) { g_unpack_readers.store(readers); }


}  // namespace gl::install
