#pragma once
// Installing and updating a tool from its catalog entry: download, checksum,
// unpack into a staging folder, swap into place, record in the registry.
#include "catalog/catalog.hpp"
#include "core/channel_config.hpp"
#include "core/command.hpp"
#include "core/data.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::install {

// Payload of the "install-progress" event.
struct InstallProgress {
    std::string id;
    std::string phase;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string message;
};
GL_JSON_WRITER(InstallProgress, id, phase, received, total, message)
Json progress_to_json(const InstallProgress& p);

// How the caller of an install stops it. Both parts are optional.
struct InstallControl {
    // True once the caller wants the install stopped; once true it must stay
    // true. Asked while the package downloads (with every piece, and about
    // once a second while the channel sends nothing), between unpacked
    // entries and their pieces (from the unpacking threads, so it must be
    // safe to call from several threads at once), while the install waits
    // for another install of the same tool, and before each later step up
    // to the swap.
    std::function<bool()> cancelled;
    // Asked once, when the package is unpacked and checked and only the swap
    // and the record are left: true lets the install run to its end whatever
    // `cancelled` says afterwards; false stops it as a cancel does. Without
    // it, a last look at `cancelled` decides.
    std::function<bool()> commit;
};

// The failure of an install stopped through its control. Such an install
// leaves nothing behind: its part file and staging folder are removed, and
// the tool folder and its record are as they were.
inline constexpr const char* kInstallCancelled = "Install cancelled. Nothing was changed";

// The message of the "verifying" event of an install that uses the package
// an earlier try downloaded and verified (kept because the tool was running
// when that try came to its swap), instead of downloading it again.
inline constexpr const char* kUsingKeptPackage = "Using the package downloaded earlier";

// The refusal to change a tool while it runs: "<name> is running. Stop it,
// then try again (<what runs>)", `what runs` as folder_in_use tells it.
std::string tool_running_message(std::string_view name, std::string_view what_runs);

// The failure of an install that gave way to an uninstall of the same tool:
// "<name> was uninstalled meanwhile; nothing was updated", or "... nothing
// was installed" when the registry held no record of the launcher's own copy
// when the install was asked for.
std::string uninstalled_meanwhile_message(std::string_view name, bool updating);

// The whole pipeline for one catalog entry. Emits "install-progress" events
// as it goes and answers the installed record or the failure's message.
// An installed folder that a process runs from (one the swap would not end
// itself) refuses the install with tool_running_message before anything is
// downloaded; a tool started after that look makes the swap fail, and the
// verified package is then kept for the next install of the same package.
// Installs that share a tool folder run one after the other; others run side
// by side. Blocks the calling thread (a worker) until the install has ended.
// An uninstall of the tool (take_tool_turn with ChangeKind::removal) asked
// for before the install reaches its swap wins: the install stops as a
// cancel does and fails with uninstalled_meanwhile_message; so does an update
// (the registry held the launcher's own record of the tool when it was asked
// for) that finds the record gone once it has its turn.
// A download that breaks off is kept in the downloads folder with a note of
// the channel's validator; the next try for the same package asks only for
// the rest. Transient failures (refused or broken connections, time-outs,
// 5xx) are tried again after the pauses of set_retry_pauses; "downloading"
// events go on counting from the kept length.
std::expected<core::InstalledTool, std::string> run_install(const core::DataPaths& paths, const catalog::CatalogTool& tool,
                                                      const core::ChannelConfig& channel,
                                                      const InstallControl& control = {});

// Which change of a tool other than an install takes its turn.
enum class ChangeKind {
    adoption,  // a copy of the user's is recorded: waits for an install of the tool
    removal,   // an uninstall or a disconnect: an install not yet at its swap gives way
};

// The turn of one tool folder, held for a change other than an install. The
// same two locks an install holds for all its run: the folder's mutex within
// the process and its lock file in the cache across the launchers of the data
// folder, so that installs and these changes of one tool take turns, and the
// start-up sweep leaves alone what they work on. Move-only; the turn ends
// when the object goes.
class ToolTurn {
public:
    ToolTurn();
    ToolTurn(ToolTurn&&) noexcept;
    ToolTurn& operator=(ToolTurn&&) noexcept;
    ToolTurn(const ToolTurn&) = delete;
    ToolTurn& operator=(const ToolTurn&) = delete;
    ~ToolTurn();
    struct Held;

private:
    friend std::expected<ToolTurn, std::string> take_tool_turn(const core::DataPaths&, const std::string&, ChangeKind);
    std::unique_ptr<Held> held_;
};
// Waits for the turn of the tool folder `folder` (in paths.tools) as long as
// an install or another change holds it; a removal first makes the installs
// of that folder that have not reached their swap give way, here and for
// installs asked for while it waits. Once held, a swap of the folder that a
// crash cut short is finished or undone, so that the caller reads the tool's
// record and folder as they stand. Fails only when the lock file cannot be
// opened or locked: "Cannot lock <folder> for this change: <the system's
// text>".
std::expected<ToolTurn, std::string> take_tool_turn(const core::DataPaths& paths, const std::string& folder,
                                                    ChangeKind kind);

// Repairs and removes what an interrupted install left behind. An install
// notes its swap in a journal first; a swap cut short is finished (the new
// folder is in place: its record is written) or undone (the tool folder is
// missing: the old folder goes back, and with it the record the registry
// held before, should a write of another program have dropped it meanwhile;
// a journal of an older launcher, without that record, only moves the
// folder back). A tool folder that is missing while a
// record names it and an old copy is there gets the old copy back. Then
// staging and old-version folders ("<folder>.staging", "<folder>.old-<digits>"
// or "<folder>.old-<digits>-<digits>") that no record names are removed,
// read-only ones included, the data files' stale temporary files, and every
// file in the downloads folder but a part kept for a resume.
// Removals cut short are finished first: a "<folder>.removing" folder means
// its tool was being removed, so a record of the launcher's own that names
// the missing "<folder>" goes, and so does the removing folder.
void startup_sweep(const core::DataPaths& paths);

// Removes the launcher's own tool folder `folder_name` (in paths.tools) and
// then the record of `id`, so that a crash at any step leaves the tool whole
// or, after the next start-up sweep, gone: the folder is renamed to
// "<folder_name>.removing" first (one step), the record is removed, and the
// renamed folder is deleted last. A missing folder only removes the record.
// A failed rename answers "Could not remove the folder, is the tool
// running? (<the system's text>)"; a failed record write, its writer's text.
// The caller holds the folder's turn (take_tool_turn, a removal).
std::expected<void, std::string> remove_tool_folder(const core::DataPaths& paths, const std::string& folder_name,
                                                    const std::string& id);

// Ends background instances (no visible window) of the one tool that keeps
// running unseen, when they run from `exe`. Answers how many were ended.
std::expected<int, std::string> close_background_fabricor(const fs::path& exe);

// What keeps a folder busy: nothing, or "<image> (process <pid>) runs from
// it" for a process of the user whose executable or working folder lies
// inside it (or the system's text when the processes cannot be looked at).
std::optional<std::string> folder_in_use(const fs::path& folder);
// The same, telling a process found (its "<image> (process <pid>) runs
// from it") from a look that failed (the error, the system's text).
std::expected<std::optional<std::string>, std::string> process_in_folder(const fs::path& folder);

// ---- parts of the pipeline, usable on their own ----

// Lowercase hex of a digest.
// A computed digest matches the catalog's when both have the same length and
// are equal ignoring ASCII case.
bool digest_matches(std::string_view computed_hex, std::string_view expected);

// Bytes of a folder's files, subfolders included; a link counts only itself.
// A folder that cannot be listed counts 0.
std::uint64_t folder_size(const fs::path& folder);

// Extracts every entry of a zip archive into `dest` (an existing folder).
// One pass over the entry list comes first and refuses, before anything is
// written, what breaks the rules of package_rules.hpp (names that would land
// outside `dest`: ".." components, absolute names, links pointing out;
// special files; a name twice; a name both a file or link and a folder) and
// names whose path would be too long for the system; the message names the
// first entry in archive order that breaks one. Entries the rules drop (a
// top "__MACOSX" folder, ".DS_Store" files) are not written. Entries whose
// data fails its CRC are refused while they are written; the error is the
// archive reader's text. `readers` readers (0: one per core, at most 4)
// claim the entries in archive order and write them side by side; the first
// failure stops all, and the answer is the same whatever their number.
// `cancelled` (asked from every reader before each entry and each piece of
// data) answering true stops them all too, with "Unpacking was cancelled";
// what was written stays for the caller to remove.
std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest, int readers = 0,
                                             const std::function<bool()>& cancelled = {});

// What an install makes of a package in the empty folder `folder`, and what
// it refuses, as the launcher's messages: extract_zip ("Unpack failed: " and
// its text), flatten_single_top_folder, check_links_inside ("Unpack failed:
// " and its text), and, when `exe` is not empty, the exe there afterwards
// ("Package does not contain <exe>", with a hint when the exe lies in one of
// several top folders) and made runnable. The publishing tool runs the same
// to refuse what no launcher would install. What was written stays for the
// caller to remove.
std::expected<void, std::string> unpack_package(const fs::path& archive, const fs::path& folder, std::string_view exe,
                                                int readers = 0, const std::function<bool()>& cancelled = {});

// When `folder` holds exactly one entry and that entry is a folder, moves
// that folder's entries up into `folder` and removes it.
void flatten_single_top_folder(const fs::path& folder);

// Whether a catalog entry's exe (a path relative to the tool folder) would
// name something outside it: absolute, a drive or a ".." component, with
// either separator. Answers the refusal's message.
std::optional<std::string> exe_path_problem(std::string_view exe);

// After unpacking and flattening: refuses a link anywhere in `folder` whose
// target, resolved on disk through any chain of links, leaves `folder`.
std::expected<void, std::string> check_links_inside(const fs::path& folder);

// The message of the "downloading" events of a download that continues a
// kept part: "Resuming at <p> %", p the kept share of `total` in whole
// percent, rounded (but 99 at most while bytes are missing).
std::string resuming_text(std::uint64_t kept, std::uint64_t total);

// The channel address path of a package file: "/download/" + the file name
// with each segment percent-encoded.
std::string download_path(std::string_view file);

// ---- test seams ----

// The file-system steps of an install, in order. A stop hook that answers
// true at a step ends the install right there, leaving the disk as a crash
// at that moment would (the test of the start-up sweep's repairs).
enum class InstallStep {
    Downloaded = 1,     // the part file is complete
    Unpacked,           // the staging folder is complete
    JournalWritten,     // the swap's journal is on disk
    OldMovedAside,      // the tool folder is now the old-version folder
    NewMovedIn,         // the staging folder is now the tool folder
    Recorded,           // the registry holds the new record
    OldRemoved,         // the old-version folder is gone
    Finished,           // journal and part file are gone
};
inline constexpr int kInstallSteps = 8;
using StopHook = bool (*)(InstallStep step);
void set_stop_hook(StopHook hook);

// How many readers unpack a package; 0 (the default) is one per core, at
// most 4. Tests compare one reader with two.
void set_unpack_readers(int readers);

// The pauses before each new try of a download after a transient failure
// (refused or broken connection, time-out, 5xx): as many tries again as
// pauses. Nothing (std::nullopt) restores the default: 0.5 s, 1 s and 2 s.
void set_retry_pauses(std::optional<std::vector<std::chrono::milliseconds>> pauses);

// Free space the unpacking compares with the package's declared size; a
// test gives a small figure instead of the file system's.
void set_free_space_override(std::optional<std::uint64_t> bytes);

}  // namespace gl::install
