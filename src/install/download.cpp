// The package download: a part file kept across broken or cancelled tries
// and continued with a range request, tries again after transient
// failures, and the SHA-256 taken as the bytes arrive.
#include "install/internal.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "http/http.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace gl::install {

namespace detail {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kReadTimeoutMs = 60'000;
constexpr auto kProgressInterval = std::chrono::milliseconds(120);
// How long the events of a continued download say where it took up again.
constexpr auto kResumeNoteShown = std::chrono::seconds(2);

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
//
// A complete part whose bytes matched the catalog's checksum, kept because
// the swap that should have followed was refused (the tool was running), has
// a note that says so ("verified", its total the part's length). The next
// install of a package with that checksum hashes the kept file again and
// uses it instead of downloading; a kept file that no longer matches is
// dropped and the package downloaded anew.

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
    bool verified = false;  // the part is the whole package and matched `sha256`
};

// The note beside a part file, or nothing when it is missing or unreadable in any way.
std::optional<ResumeNote> read_note(const fs::path& file) {
    auto text = platform::read_regular_file(file, kResumeNoteLimit);
    if (!text) return std::nullopt;
    auto j = core::parse_json(*text);
    if (!j) return std::nullopt;
    core::JsonReader r(*j);
    ResumeNote note;
    note.url = r.required<std::string>("url");
    note.sha256 = r.required<std::string>("sha256");
    note.validator = r.required<std::string>("validator");
    note.total = r.required<std::uint64_t>("total");
    r.optional("verified", note.verified);
    if (!r.ok()) return std::nullopt;
    return note;
}

std::expected<void, std::string> write_note(const fs::path& file, const ResumeNote& note) {
    Json j = Json::object();
    j["url"] = note.url;
    j["sha256"] = note.sha256;
    j["validator"] = note.validator;
    j["total"] = note.total;
    if (note.verified) j["verified"] = true;
    return platform::replace_file(file, core::dump_compact(j));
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
        if (n && n->url == url && core::iequals(n->sha256, tool.sha256) && !n->validator.empty() &&
            have < n->total && (tool.downloadSize == 0 || have < tool.downloadSize)) {
            note = std::move(n);
            return have;
        }
    }
    forget_part(part);
    return 0;
}

// Whether the sweep keeps `part` for a later try: a regular file with a
// readable note, shorter than the file the note names (or, for a verified
// package, exactly as long), written to within kResumeKeep.
bool resumable_part(const fs::path& part) {
    if (!is_part_name(part)) return false;
    std::error_code ec;
    auto st = fs::symlink_status(part, ec);
    if (ec || st.type() != fs::file_type::regular) return false;
    const std::uint64_t have = fs::file_size(part, ec);
    if (ec || have == 0) return false;
    auto note = read_note(note_path(part));
    if (!note || (note->verified ? have != note->total : have >= note->total)) return false;
    auto written = fs::last_write_time(part, ec);
    return !ec && fs::file_time_type::clock::now() - written < kResumeKeep;
}

// Feeds the first `length` bytes of `file` to the digest; false when the file
// holds fewer, or when `control` asks the install to stop meanwhile.
bool digest_prefix(platform::Sha256Stream& sha, const fs::path& file, std::uint64_t length, const InstallControl& control = {}) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(256 * 1024);
    while (length > 0 && in) {
        if (stop_requested(control)) return false;
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buf.size()));
        in.read(buf.data(), want);
        if (in.gcount() != want) return false;
        sha.add(std::string_view(buf.data(), static_cast<std::size_t>(want)));
        length -= static_cast<std::uint64_t>(want);
    }
    return length == 0;
}

void keep_verified_part(const fs::path& part, const std::string& sha256) {
    std::error_code ec;
    auto st = fs::symlink_status(part, ec);
    const std::uint64_t have = !ec && st.type() == fs::file_type::regular ? fs::file_size(part, ec) : 0;
    // Unverified bytes are never kept for use; what is not kept is left to
    // the start-up sweep, as before.
    if (ec || have == 0 || sha256.empty()) return;
    // The download's own note names where the package came from; a channel
    // that gave no validator left none.
    ResumeNote note = read_note(note_path(part)).value_or(ResumeNote{});
    note.sha256 = sha256;
    note.total = have;
    note.verified = true;
    (void)write_note(note_path(part), note);
}

std::optional<std::string> reuse_verified_part(const catalog::CatalogTool& tool, const fs::path& part,
                                               const InstallControl& control) {
    if (tool.sha256.empty()) return std::nullopt;
    auto note = read_note(note_path(part));
    if (!note || !note->verified) return std::nullopt;
    std::error_code ec;
    auto st = fs::symlink_status(part, ec);
    const std::uint64_t have = !ec && st.type() == fs::file_type::regular ? fs::file_size(part, ec) : 0;
    // Kept for another package (an older or newer version): of no use now.
    if (ec || have != note->total || !core::iequals(note->sha256, tool.sha256)) {
        forget_part(part);
        return std::nullopt;
    }
    emit(tool.id, "verifying", kUsingKeptPackage);
    platform::Sha256Stream sha;
    if (!digest_prefix(sha, part, have, control)) {
        // A cancel keeps the package for the next try; a short read drops it.
        if (!stop_requested(control)) forget_part(part);
        return std::nullopt;
    }
    auto digest = sha.finish();
    if (!digest) return std::nullopt;
    std::string hex = core::hex_lower(digest->data(), digest->size());
    if (!digest_matches(hex, tool.sha256)) {
        // Changed on disk since it was checked: never installed, fetched again.
        forget_part(part);
        return std::nullopt;
    }
    return hex;
}

// The answer to a range request did not fit the kept part: start over.
constexpr const char* kRangeMismatch = "the channel's answer does not continue the kept part";
// A part of the package came to a request for all of it.
constexpr const char* kPartForWhole = "the channel answered part of the package to a request for all of it";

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
        case http::Failure::Kind::RangeMismatch:
            // Asking for the whole file again helps only when a range was asked.
            return {"Download failed: " + f.text, false, have > 0};
        case http::Failure::Kind::Close:
            return {"Cannot finish download: " + f.text};
        case http::Failure::Kind::Write:
        case http::Failure::Kind::HeadRefused:
        case http::Failure::Kind::BodyRefused:
            return {"Cannot write download: " + f.text};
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
    platform::Sha256Stream sha;
    std::uint64_t received = have, total = have > 0 ? note->total : tool.downloadSize;
    Clock::time_point throttle{};
    // The message of the "downloading" events: where a continued download
    // took up again, for its first kResumeNoteShown, then the plain word.
    std::string resumed_text;
    Clock::time_point resumed_until{};
    auto message = [&](Clock::time_point now) -> std::string {
        return !resumed_text.empty() && now < resumed_until ? resumed_text : std::string("Downloading");
    };
    auto on_head = [&](const http::Head& head) -> std::optional<http::HeadRefusal> {
        // Each answer is hashed from its first byte (a try after a broken
        // one hashes the kept part again below).
        sha = platform::Sha256Stream();
        (void)platform::create_dirs_with_mode(part.parent_path(), 0755);
        if (head.status == 206) {
            if (have == 0) return http::HeadRefusal{http::Failure::Kind::RangeMismatch, kPartForWhole};
            auto range = http::parse_content_range(head.content_range);
            if (!range || range->first != have || range->total != note->total ||
                range->last + 1 != range->total || !digest_prefix(sha, part, have))
                return http::HeadRefusal{http::Failure::Kind::RangeMismatch, kRangeMismatch};
            received = have;
            total = range->total;
            resumed_text = resuming_text(have, total);
            resumed_until = Clock::now() + kResumeNoteShown;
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
        emit(tool.id, "downloading", message(throttle), received, total);
        return std::nullopt;
    };
    auto on_bytes = [&](const char* data, std::size_t n) -> std::optional<std::string> {
        sha.add(std::string_view(data, n));
        received += n;
        auto now = Clock::now();
        if (now - throttle >= kProgressInterval) {
            throttle = now;
            emit(tool.id, "downloading", message(now), received, total);
        }
        return std::nullopt;
    };
    auto done = http::download_to(*request, part, on_head, on_bytes, /*append_partial=*/true);
    if (!done) {
        // A part that could not be written (most often a full disk) is given
        // up with its note: kept, it would hold on to the space it filled
        // until the sweep, and a later try would stop at the same byte.
        if (done.error().kind == http::Failure::Kind::Write || done.error().kind == http::Failure::Kind::Close)
            forget_part(part);
        auto failed = download_failure(done.error(), tool, have);
        failed.received = received;
        failed.total = total;
        return std::unexpected(std::move(failed));
    }
    auto digest = sha.finish();
    if (!digest) return std::unexpected(DownloadFailure{"Cannot check the download: " + digest.error()});
    return core::hex_lower(digest->data(), digest->size());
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


}  // namespace detail

std::string resuming_text(std::uint64_t kept, std::uint64_t total) {
    const long double share = total > 0 ? static_cast<long double>(std::min(kept, total)) / total : 0.0L;
    long long percent = std::llround(share * 100);
    // Bytes still to come never read as all of them.
    if (kept < total) percent = std::min(percent, 99LL);
    return "Resuming at " + std::to_string(percent) + " %";
}

std::string download_path(std::string_view file) { return "/download/" + core::percent_encode_path(file); }

void set_retry_pauses(std::optional<std::vector<std::chrono::milliseconds>> pauses) {
    std::lock_guard lock(detail::g_retry_mutex);
    detail::g_retry_pauses = std::move(pauses);
}

}  // namespace gl::install
