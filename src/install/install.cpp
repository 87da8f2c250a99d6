#include "install/install.hpp"

#include "http/http.hpp"
#include "core/events.hpp"
#include "core/pool.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace gl::install {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kReadTimeoutMs = 60'000;
constexpr auto kProgressInterval = std::chrono::milliseconds(120);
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

// The swap's journal: "." + folder + ".swap" in the tools folder. No tool
// folder name starts with a dot, so it never meets one.
fs::path journal_path(const core::DataPaths& paths, const std::string& folder) { return paths.tools / ("." + folder + ".swap"); }

// One mutex per tool folder name: installs that would share the part file,
// the staging folder and the swap wait for each other. Timed, so that a
// waiting install still sees its cancel.
std::shared_ptr<std::timed_mutex> folder_lock(const std::string& folder) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::timed_mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[folder];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    return slot;
}

constexpr auto kLockPoll = std::chrono::milliseconds(100);

// The file an install of a tool folder keeps locked, so that launchers on one
// data folder take turns per tool as installs within one launcher do, and a
// start-up sweep leaves alone what another launcher's install still uses.
fs::path tool_lock_path(const core::DataPaths& paths, const std::string& folder) {
    return paths.cache / "locks" / (folder + ".lock");
}

// Whether another install (of another launcher, at start-up) holds the lock
// of `folder`.
bool installing_elsewhere(const core::DataPaths& paths, const std::string& folder) {
    auto lock = platform::lock_file(tool_lock_path(paths, folder), 0);
    return !lock && lock.error().starts_with("timed out");
}

bool stop_requested(const InstallControl& control) { return control.cancelled && control.cancelled(); }

void emit(const std::string& id, const char* phase, const std::string& message, std::uint64_t received = 0,
          std::uint64_t total = 0) {
    core::events::emit(core::events::kInstallProgress, progress_to_json({id, phase, received, total, message}));
}

struct EvpCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~EvpCtx() { EVP_MD_CTX_free(ctx); }
};

// ---- resumable downloads ----
//
// A part file that a broken download left behind is kept with a note beside
// it ("<part>.json"): the URL, the expected SHA-256, the channel's validator
// of the file (its ETag, else its Last-Modified) and its full size. The next
// try for the same URL and checksum asks only for the rest, with If-Range so
// that a changed file comes back whole. The note is written after the part
// was emptied and before any byte of a new body lands, and removed before
// the part is emptied again, so whenever a note is there the part holds a
// beginning of the file it names. The checksum over the whole file decides
// in the end either way.

constexpr std::size_t kResumeNoteLimit = 16 * 1024;
// How long a part left by a broken or cancelled download is kept across starts.
constexpr auto kResumeKeep = std::chrono::hours(24 * 7);
const std::vector<std::chrono::milliseconds> kDefaultRetryPauses = {std::chrono::milliseconds(500),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(2000)};
std::mutex g_retry_mutex;
std::optional<std::vector<std::chrono::milliseconds>> g_retry_pauses;

std::vector<std::chrono::milliseconds> retry_pauses() {
    std::lock_guard lock(g_retry_mutex);
    return g_retry_pauses.value_or(kDefaultRetryPauses);
}

struct ResumeNote {
    std::string url;
    std::string sha256;
    std::string validator;
    std::uint64_t total = 0;
};

fs::path note_path(const fs::path& part) {
    fs::path note = part;
    note += ".json";
    return note;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The note beside a part file, or nothing when it is missing or unreadable in any way.
std::optional<ResumeNote> read_note(const fs::path& file) {
    auto text = platform::read_regular_file(file, kResumeNoteLimit);
    if (!text) return std::nullopt;
    auto j = core::parse_json(*text);
    if (!j || !j->is_object()) return std::nullopt;
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = j->find(key);
        if (it == j->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto url = str("url"), sha = str("sha256"), validator = str("validator");
    auto total = j->find("total");
    if (!url || !sha || !validator || total == j->end() || !total->is_number_unsigned()) return std::nullopt;
    return ResumeNote{*url, *sha, *validator, total->get<std::uint64_t>()};
}

std::expected<void, std::string> write_note(const fs::path& file, const ResumeNote& note) {
    Json j = Json::object();
    j["url"] = note.url;
    j["sha256"] = note.sha256;
    j["validator"] = note.validator;
    j["total"] = note.total;
    return platform::replace_file(file, core::dump_compact(j));
}

void remove_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Drops a kept part and its note, the note first.
void forget_part(const fs::path& part) {
    remove_quiet(note_path(part));
    remove_quiet(part);
}

// Where a kept part may go on from: its length when its note matches this
// download, else 0 (and the part and note are dropped).
std::uint64_t resumable_length(const fs::path& part, const std::string& url, const catalog::CatalogTool& tool,
                               std::optional<ResumeNote>& note) {
    note.reset();
    std::error_code ec;
    auto st = fs::symlink_status(part, ec);
    std::uint64_t have = !ec && st.type() == fs::file_type::regular ? fs::file_size(part, ec) : 0;
    if (ec) have = 0;
    if (have > 0 && !tool.sha256.empty()) {
        auto n = read_note(note_path(part));
        if (n && n->url == url && lower_ascii(n->sha256) == lower_ascii(tool.sha256) && !n->validator.empty() &&
            have < n->total && (tool.downloadSize == 0 || have < tool.downloadSize)) {
            note = std::move(n);
            return have;
        }
    }
    forget_part(part);
    return 0;
}

// Whether the sweep keeps `part` for a later try: a regular file with a
// readable note, shorter than the file the note names, written to within
// kResumeKeep.
bool resumable_part(const fs::path& part) {
    if (part.extension() != ".part") return false;
    std::error_code ec;
    auto st = fs::symlink_status(part, ec);
    if (ec || st.type() != fs::file_type::regular) return false;
    const std::uint64_t have = fs::file_size(part, ec);
    if (ec || have == 0) return false;
    auto note = read_note(note_path(part));
    if (!note || have >= note->total) return false;
    auto written = fs::last_write_time(part, ec);
    return !ec && fs::file_time_type::clock::now() - written < kResumeKeep;
}

// Feeds the first `length` bytes of `file` to the digest; false when the file
// holds fewer.
bool digest_prefix(EVP_MD_CTX* ctx, const fs::path& file, std::uint64_t length) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(256 * 1024);
    while (length > 0 && in) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buf.size()));
        in.read(buf.data(), want);
        if (in.gcount() != want) return false;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(want));
        length -= static_cast<std::uint64_t>(want);
    }
    return length == 0;
}

// The answer to a range request did not fit the kept part: start over.
constexpr const char* kRangeMismatch = "the channel's answer does not continue the kept part";

// The outcome of one try to download the package.
struct DownloadFailure {
    std::string message;
    bool transient = false;   // tried again after a pause
    bool start_over = false;  // tried again at once, from byte 0
    // Where the progress stood: the next try's events go on from there.
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};

// What a failed exchange means for the install; `have` is the length of the
// part the request asked to go on from.
DownloadFailure download_failure(const http::Failure& f, const catalog::CatalogTool& tool, std::uint64_t have) {
    switch (f.kind) {
        case http::Failure::Kind::Cancelled:
            return {kInstallCancelled};
        case http::Failure::Kind::Status: {
            DownloadFailure out{"Channel returned " + std::to_string(f.head.status) +
                                (f.head.reason.empty() ? "" : " " + f.head.reason) + " for " + tool.file};
            out.transient = f.head.status >= 500 && f.head.status <= 599;
            // A range past the file's end: the kept part is no beginning of it.
            out.start_over = f.head.status == 416 && have > 0;
            return out;
        }
        case http::Failure::Kind::Refused:
            if (f.text == kRangeMismatch) return {"Download failed: " + f.text, false, true};
            if (f.text.starts_with("close: ")) return {"Cannot finish download: " + f.text.substr(7)};
            return {"Cannot write download: " + (f.text.starts_with("write: ") ? f.text.substr(7) : f.text)};
        default:
            return {(f.body_started ? "Download broke: " : "Download failed: ") + f.text, f.transient};
    }
}

// One exchange: continues a kept part when it can; answers the digest of the
// whole part file as hex.
std::expected<std::string, DownloadFailure> download_once(const catalog::CatalogTool& tool, const fs::path& part,
                                                          const core::ChannelConfig& channel,
                                                          const InstallControl& control, bool may_resume) {
    auto request = http::channel_request(channel, download_path(tool.file),
                                         http::Timeouts{kConnectTimeoutMs, 0, kReadTimeoutMs});
    if (!request) return std::unexpected(DownloadFailure{request.error()});
    request->cancelled = control.cancelled;
    std::optional<ResumeNote> note;
    if (!may_resume) forget_part(part);
    const std::uint64_t have = may_resume ? resumable_length(part, request->url, tool, note) : 0;
    if (have > 0) {
        request->headers.push_back("Range: bytes=" + std::to_string(have) + "-");
        request->headers.push_back("If-Range: " + note->validator);
    }
    EvpCtx sha;
    std::uint64_t received = have, total = have > 0 ? note->total : tool.downloadSize;
    Clock::time_point throttle{};
    auto on_head = [&](const http::Head& head) -> std::optional<std::string> {
        if (!sha.ctx || EVP_DigestInit_ex(sha.ctx, EVP_sha256(), nullptr) != 1)
            return std::string("the SHA-256 computation could not start");
        (void)platform::create_dirs_with_mode(part.parent_path(), 0755);
        if (head.status == 206) {
            auto range = http::parse_content_range(head.content_range);
            if (have == 0 || !range || range->first != have || range->total != note->total ||
                range->last + 1 != range->total || !digest_prefix(sha.ctx, part, have))
                return std::string(kRangeMismatch);
            received = have;
            total = range->total;
        } else {
            // The whole file comes: the old part and its note go, then a
            // note for this file is kept beside the emptied part.
            forget_part(part);
            received = 0;
            total = head.content_length.value_or(tool.downloadSize);
            // If-Range takes only a strong ETag; a weak one falls back to the date.
            std::string validator =
                !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
            if (!tool.sha256.empty() && !validator.empty() && total > 0) {
                std::FILE* empty = platform::open_file_for_writing(part, 0644);
                if (empty && std::fclose(empty) == 0)
                    (void)write_note(note_path(part), {request->url, tool.sha256, validator, total});
            }
        }
        throttle = Clock::now();
        emit(tool.id, "downloading", "Downloading", received, total);
        return std::nullopt;
    };
    auto on_bytes = [&](const char* data, std::size_t n) -> std::optional<std::string> {
        EVP_DigestUpdate(sha.ctx, data, n);
        received += n;
        auto now = Clock::now();
        if (now - throttle >= kProgressInterval) {
            throttle = now;
            emit(tool.id, "downloading", "Downloading", received, total);
        }
        return std::nullopt;
    };
    auto done = http::download_to(*request, part, on_head, on_bytes, /*append_partial=*/true);
    if (!done) {
        auto failed = download_failure(done.error(), tool, have);
        failed.received = received;
        failed.total = total;
        return std::unexpected(std::move(failed));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.ctx, digest, &len);
    return core::hex_lower(digest, len);
}

// Waits `pause`
// Waits `pause`, in short steps so that a cancel ends the wait at once;
// false when the install was cancelled meanwhile.
bool pause_unless_cancelled(std::chrono::milliseconds pause, const InstallControl& control) {
    const auto until = Clock::now() + pause;
    for (;;) {
        if (stop_requested(control)) return false;
        auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

// Downloads the package into the part file, trying again after transient
// failures (each try goes on from what the part holds); answers the digest
// as hex.
std::expected<std::string, std::string> download(const catalog::CatalogTool& tool, const fs::path& part,
                                                 const core::ChannelConfig& channel, const InstallControl& control) {
    const auto pauses = retry_pauses();
    std::size_t retries = 0;
    bool may_resume = true;
    for (;;) {
        auto got = download_once(tool, part, channel, control, may_resume);
        if (got) return *got;
        const DownloadFailure& f = got.error();
        if (f.start_over && may_resume) {
            // Once per try: the next request asks for the whole file.
            may_resume = false;
            continue;
        }
        may_resume = true;
        if (!f.transient || retries >= pauses.size() || stop_requested(control)) return std::unexpected(f.message);
        emit(tool.id, "downloading", "Download interrupted, trying again", f.received, f.total);
        if (!pause_unless_cancelled(pauses[retries], control)) return std::unexpected(std::string(kInstallCancelled));
        ++retries;
    }
}

void remove_all_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool is_retryable_rename_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::device_or_resource_busy;
}

// Unpacks on the blocking pool and waits for it.
std::expected<void, std::string> unpack(const fs::path& part, const fs::path& staging,
                                        const std::function<bool()>& cancelled) {
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    core::pool::run_blocking([done, part, staging, cancelled, readers = g_unpack_readers.load()] {
        try {
            done->set_value(extract_zip(part, staging, readers, cancelled));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        auto r = result.get();
        if (!r) {
            remove_all_quiet(staging);
            return std::unexpected("Unpack failed: " + r.error());
        }
        return {};
    } catch (const std::exception& e) {
        return std::unexpected("Unpack task failed: " + std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("Unpack task failed: the unpacking ended abnormally"));
    }
}

// Where one install of one tool works: its part file, its staging folder,
// the tool folder and the swap's journal.
struct InstallPlaces {
    fs::path part, staging, target, journal;
    InstallPlaces(const core::DataPaths& paths, const std::string& folder)
        : part(paths.downloads / (folder + ".part")),
          staging(paths.tools / (folder + ".staging")),
          target(paths.tools / folder),
          journal(journal_path(paths, folder)) {}
};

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

// Until the swap, all an install has made is its part file and its staging
// folder (its own while it holds the folder lock; the start-up sweep removes
// the same two after a crash): a cancel removes them, and the tool folder and
// its record were never touched. A download stopped halfway keeps its part
// and note, so that the next try goes on from it.
std::unexpected<std::string> cancelled_before_swap(const InstallPlaces& at) {
    remove_all_quiet(at.staging);
    if (!resumable_part(at.part)) forget_part(at.part);
    return std::unexpected(std::string(kInstallCancelled));
}

// The first phase: download, verify and unpack into the staging folder.
// Nothing installed changes; the answer is the record the swap will write.
std::expected<core::InstalledTool, std::string> stage_package(const core::DataPaths& paths, const InstallPlaces& at,
                                                              const catalog::CatalogTool& tool,
                                                              const core::ChannelConfig& channel,
                                                              const InstallControl& control) {
    const auto cancel_point = [&] { return stop_requested(control); };
    // A registry that cannot be read would refuse the record at the end:
    // fail before anything changes.
    if (auto problem = core::registry_write_problem(paths.data)) return std::unexpected(*problem);
    if (cancel_point()) return cancelled_before_swap(at);

    auto digest = download(tool, at.part, channel, control);
    if (cancel_point()) return cancelled_before_swap(at);
    if (!digest) return std::unexpected(digest.error());
    if (!tool.sha256.empty()) {
        emit(tool.id, "verifying", "Verifying package");
        if (!digest_matches(*digest, tool.sha256)) {
            forget_part(at.part);
            return std::unexpected(std::string("Package failed its checksum. Nothing was installed"));
        }
    }
    if (auto stop = stopped_by_test(InstallStep::Downloaded)) return std::unexpected(*stop);

    emit(tool.id, "extracting", "Unpacking files");
    remove_all_quiet(at.staging);
    if (auto made = platform::create_dirs_with_mode(at.staging.parent_path(), 0755); !made)
        return std::unexpected("Cannot create install folder: " + made.error());
    if (auto made = platform::create_dir_with_mode(at.staging, 0755); !made)
        return std::unexpected("Cannot create install folder: " + made.error());
    auto unpacked = unpack(at.part, at.staging, control.cancelled);
    if (cancel_point()) return cancelled_before_swap(at);
    if (!unpacked) return std::unexpected(unpacked.error());
    flatten_single_top_folder(at.staging);
    auto give_up = [&](std::string message) {
        remove_all_quiet(at.staging);
        return std::unexpected(std::move(message));
    };
    if (auto links = check_links_inside(at.staging); !links) return give_up("Unpack failed: " + links.error());
    const fs::path staged_exe = at.staging / fs::path(tool.exe);
    std::error_code ec;
    if (!fs::exists(staged_exe, ec)) return give_up("Package does not contain " + tool.exe);
    // Zips made on systems without Unix modes carry none: the exe (and only
    // the exe) is made runnable.
    if (fs::is_regular_file(staged_exe, ec)) {
        fs::permissions(staged_exe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) return give_up("Cannot make " + tool.exe + " executable: " + core::os_error_text(ec));
    }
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
        if (!closed) return std::unexpected(closed.error());
        if (*closed > 0) emit(tool.id, "finalizing", "Closed background Fabricor");
    }
    const fs::path aside =
        paths.tools / (at.target.filename().string() + ".old-" + std::to_string(core::now_unix_seconds()));
    record.installedAt = core::now_unix_seconds();

    Json note = Json::object();
    note["record"] = core::installed_to_json(record);
    note["old"] = replacing ? aside.filename().string() : std::string();
    if (auto w = platform::replace_file(at.journal, core::dump_compact(note)); !w)
        return std::unexpected("Install failed: " + w.error());
    if (auto stop = stopped_by_test(InstallStep::JournalWritten)) return std::unexpected(*stop);
    auto drop_journal = [&] { remove_quiet(at.journal); };

    if (replacing) {
        if (auto moved = move_old_aside(at, aside, exe_path, close); !moved) {
            drop_journal();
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

std::expected<core::InstalledTool, std::string> install_locked(const core::DataPaths& paths, const catalog::CatalogTool& tool,
                                                         const core::ChannelConfig& channel,
                                                         const InstallControl& control) {
    const InstallPlaces at(paths, core::tool_folder_name(tool.id));
    auto staged = stage_package(paths, at, tool, channel, control);
    if (!staged) return staged;
    // The last moment a cancel is honoured: from here on the install changes
    // what is installed (and may end a running background instance), so it
    // runs to its end.
    if (control.commit ? !control.commit() : stop_requested(control)) return cancelled_before_swap(at);
    return swap_and_record(paths, at, tool, std::move(*staged));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr std::string_view kRemoving = ".removing";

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

Json progress_to_json(const InstallProgress& p) { return p; }


bool digest_matches(std::string_view computed, std::string_view expected) {
    if (computed.size() != expected.size()) return false;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(computed[i]) != lower(expected[i])) return false;
    }
    return true;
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
    const fs::path removing = paths.tools / (folder_name + std::string(kRemoving));
    if (exists_no_follow(folder)) {
        // A removing folder left by an earlier crash would block the rename.
        remove_all_quiet(removing);
        std::error_code ec;
        fs::rename(folder, removing, ec);
        if (ec) return std::unexpected("Could not remove the folder, is the tool running? (" + core::os_error_text(ec) + ")");
    }
    if (auto removed = core::remove_installed(paths.data, id); !removed) return removed;
    remove_all_quiet(removing);  // what stays goes at the next start-up sweep
    return {};
}

std::optional<std::string> folder_in_use(const fs::path& folder) {
    auto inside = platform::processes_inside(folder);
    if (!inside) return inside.error();
    if (inside->empty()) return std::nullopt;
    const auto& p = inside->front();
    return p.image_name + " (process " + std::to_string(p.pid) + ") runs from it";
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
    emit(tool.id, "queued", "Preparing");

    const std::string folder = core::tool_folder_name(tool.id);
    auto lock = folder_lock(folder);
    std::unique_lock guard(*lock, std::defer_lock);
    while (!guard.try_lock_for(kLockPoll))
        if (stop_requested(control)) return fail(kInstallCancelled);
    // Then across processes, the same way.
    const fs::path lock_path = tool_lock_path(paths, folder);
    (void)platform::create_dirs_with_mode(lock_path.parent_path(), 0755);
    auto held = platform::lock_file(lock_path, static_cast<int>(kLockPoll.count()));
    while (!held && held.error().starts_with("timed out")) {
        if (stop_requested(control)) return fail(kInstallCancelled);
        held = platform::lock_file(lock_path, static_cast<int>(kLockPoll.count()));
    }
    if (!held) return fail("Cannot lock the install of " + tool.id + ": " + held.error());
    auto result = install_locked(paths, tool, channel, control);
    if (!result) return fail(result.error());
    emit(tool.id, "done", "Installed");
    return result;
}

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
        std::uint64_t n = std::strtoull(name.c_str() + at + 5, nullptr, 10);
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

std::string download_path(std::string_view file) { return "/download/" + core::percent_encode_path(file); }

void set_stop_hook(StopHook hook) { g_stop_hook.store(hook); }

void set_unpack_readers(int readers) { g_unpack_readers.store(readers); }

void set_retry_pauses(std::optional<std::vector<std::chrono::milliseconds>> pauses) {
    std::lock_guard lock(g_retry_mutex);
    g_retry_pauses = std::move(pauses);
}

}  // namespace gl::install
