/*
 * Finds, downloads and installs a new version of the running executable. check_for_update fetches
 * the channel's manifest and turns it into an offer, or into nothing when there is no newer
 * version for this platform. download_and_install takes such an offer, refuses what it can before
 * any network use, downloads into a hidden file beside the target, verifies it and only then swaps
 * it in. remove_update_leftovers later deletes hidden files that earlier runs left there,
 * recognising them by the name prefixes that the install step uses.
 */
#include "update/updater.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace gl::update {

namespace {

// 1 MiB, the most that is accepted as a manifest body.
constexpr size_t kManifestLimit = 1 << 20;
constexpr long kConnectMs = 10000;
constexpr long kReadMs = 60000;
// Progress events are gathered and sent at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// A problem of the manifest in the words the launcher shows for it. Null
// members count as absent, and `platforms` that is not an object as absent.
std::string manifest_problem(const core::JsonFieldError& e) {
    if (e.kind == core::JsonFieldError::Kind::Missing || e.member == "platforms")
        return "The update manifest has no " + e.member;
    return "The update manifest's " + e.member + " is not " + e.expected;
}

// The updater's progress events, gathered and sent at most every
// kProgressEvery.
struct Progress {
    // Borrowed from the caller and dereferenced by emit(), so it must be set before the first
    // event; an empty function inside it is fine and just drops the events.
    const ProgressFn* fn = nullptr;
    bool started = false;
    std::uint64_t unreported = 0;
    std::chrono::steady_clock::time_point last_report{};

    void emit(const Json& e) const {
        if (*fn) (*fn)(e);
    }
    // Sends "Started" at most once, even if called again. `contentLength` is left out when the
    // server gave no length, so a listener must cope without a total. Setting last_report here
    // makes the first "Progress" wait a full interval as well.
    void start(std::optional<std::uint64_t> length) {
        if (started) return;
        started = true;
        Json data = Json::object();
        if (length) data["contentLength"] = *length;
        emit(Json{{"event", "Started"}, {"data", data}});
        last_report = std::chrono::steady_clock::now();
    }
    void add(std::size_t n) {
        unreported += n;
        report(false);
    }
    // With chunks of 16384 bytes arriving 30, 60 and 110 ms after the last report, the first two
    // are only added up and the third sends one event with chunkLength 49152. The value is the
    // amount since the previous event, not a running total. A forced call sends the remainder at
    // once, so the lengths add up to everything received.
    void report(bool force) {
        if (unreported == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_report < kProgressEvery) return;
        emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
        unreported = 0;
        last_report = now;
    }
};

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::filesystem::path path;
    bool keep = false;
    ~TempFile() {
        if (keep || path.empty()) return;
        // The error is swallowed on purpose: a destructor must not throw, and a file that stays
        // behind is picked up by remove_update_leftovers.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

// A hidden name beside `target`: "." + its name + `kind` + a stamp. The
// start-up sweep knows both kinds.
std::filesystem::path name_beside(const std::filesystem::path& target, std::string_view kind) {
    // The counter keeps two names apart when they are made within one clock tick. For a target
    // "/opt/app" and the kind ".update-" the result looks like "/opt/.app.update-<stamp>-0";
    // sharing the target's directory normally keeps both on one file system, which a rename needs.
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = "." + core::path_text(target.filename()) + std::string(kind) + std::to_string(stamp) + "-" +
                       std::to_string(counter++);
    return target.parent_path() / core::path_from_text(name);
}

// Cut-short downloads of an update, and executables that stepped aside for
// one (where a running executable cannot be replaced, only renamed).
constexpr std::string_view kDownloadKind = ".update-";
// remove_update_leftovers matches files by these two prefixes, so changing either one strands the
// files that an already installed version left behind.
constexpr std::string_view kAsideKind = ".old-";

// The message of a failed download of the update into a file beside `target`.
std::string download_failure_text(const http::Failure& f, const std::filesystem::path& target) {
    // Write and Close are failures of the local file, so they name the target's place; the rest
    // are blamed on the download.
    switch (f.kind) {
        case http::Failure::Kind::Status:
            return "The update download failed: the channel answered status " + std::to_string(f.head.status);
        case http::Failure::Kind::Write:
        case http::Failure::Kind::Close:
            return "Could not write the update beside " + core::path_text(target) + ": " + f.text;
        default:
            return "The update download failed: " + f.text;
    }
}

}  // namespace

// The same text is looked up among the manifest's `platforms` and compared with the platform in
// the signed comment, so it must match both exactly.
const char* platform_target() {
#if defined(_WIN32)
    return "windows-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Json offer_json(const UpdateOffer& offer) {
    // The page gets null for a missing date, while missing notes stay an empty string.
    return Json{{"version", offer.version},
                {"notes", offer.notes},
                {"date", offer.date.empty() ? Json(nullptr) : Json(offer.date)}};
}

// Has three outcomes: an error for a malformed manifest, an empty optional when there is nothing
// to offer, and a filled offer.
std::expected<std::optional<UpdateOffer>, std::string> offer_from_manifest(std::string_view body,
                                                                          std::string_view current_version,
                                                                          std::string_view target) {
    auto parsed = core::parse_json(body);
    if (!parsed) return std::unexpected("The update manifest is not a JSON object: " + parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("The update manifest is not a JSON object"));
    core::JsonReader m(*parsed, {.null_is_absent = true});
    UpdateOffer offer;
    offer.version = m.required<std::string>("version", "text");
    m.optional("notes", offer.notes, "text");
    m.optional("pub_date", offer.date, "text");
    auto platforms = m.required<core::JsonReader>("platforms");
    // One check covers all the reads above, and it comes before any of the values is used.
    if (const auto& e = m.error()) return std::unexpected(manifest_problem(*e));

    // Tested before the platform's entry is looked at, so a faulty entry is no error for someone
    // who is already up to date.
    if (!is_newer(offer.version, current_version)) return std::optional<UpdateOffer>();
    auto entry = platforms.json().find(std::string(target));
    // A newer version that was not built for this platform counts as no update, not as a failure.
    if (entry == platforms.json().end()) return std::optional<UpdateOffer>();
    if (!entry->is_object())
        return std::unexpected("The update manifest's entry for " + std::string(target) + " is not an object");
    core::JsonReader e(*entry, {.null_is_absent = true});
    offer.url = e.required<std::string>("url", "text");
    offer.signature = e.required<std::string>("signature", "text");
    if (const auto& problem = e.error()) return std::unexpected(manifest_problem(*problem));
    return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const core::ChannelConfig& channel,
                                                                       std::string_view current_version,
                                                                       std::optional<long> timeout_ms) {
    http::Timeouts t;
    // A positive limit from the caller covers the whole request and replaces the two separate
    // limits; an absent, zero or negative one falls back to them.
    if (timeout_ms && *timeout_ms > 0) {
        t.total_ms = *timeout_ms;
    } else {
        t.connect_ms = kConnectMs;
        t.read_ms = kReadMs;
    }
    auto request = http::channel_request(channel, "/updater/latest.json", t);
    if (!request) return std::unexpected(request.error());
    auto answer = http::get_text(*request, kManifestLimit);
    if (!answer) {
        const http::Failure& f = answer.error();
        if (f.kind == http::Failure::Kind::Status)
            return std::unexpected("The update channel answered status " + std::to_string(f.head.status));
        if (f.kind == http::Failure::Kind::TooLarge)
            return std::unexpected(std::string("The update manifest is too large"));
        // An explained failure already carries a complete message, so it gets no prefix.
        return std::unexpected(f.explained ? f.text : "Could not reach the update channel: " + f.text);
    }
    return offer_from_manifest(answer->body, current_version, platform_target());
}

std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const core::ChannelConfig& channel,
                                                      std::string_view pubkey_base64,
                                                      const std::filesystem::path& target,
                                                      const ProgressFn& progress) {
    namespace fs = std::filesystem;
    // Everything that can be refused without downloading is refused first.
    if (pubkey_base64.empty())
        return std::unexpected(std::string("No updater public key is configured, so no update can be verified"));
    auto key = parse_public_key_base64(pubkey_base64);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature_base64(offer.signature);
    if (!sig) return std::unexpected(sig.error());
    // verify_file makes this comparison again; doing it here saves a download that could not be
    // accepted.
    if (key->key_id != sig->key_id)
        return std::unexpected("The update was signed with another key (key id " + key_id_text(sig->key_id) +
                               ", expected " + key_id_text(key->key_id) + ")");
    // At this point the comment's own signature has not been checked yet, so passing proves
    // nothing by itself. It counts only because verify_file below checks the same `sig`, comment
    // included, before anything is installed.
    if (auto problem = trusted_comment_problem(sig->trusted_comment, offer.version, platform_target()))
        return std::unexpected(*problem);
    // Spaces and other bytes a URL cannot carry are percent-encoded.
    const std::string url = http::encoded_url(offer.url);
    // The origin is taken from the encoded address, the very text that is requested, so the check
    // and the request cannot disagree.
    auto from = http::origin_of(url);
    if (!from || (from->scheme != "http" && from->scheme != "https"))
        return std::unexpected("The update's download address is not an http or https URL: " + offer.url);
    if (target.empty() || target.filename().empty())
        return std::unexpected(std::string("The launcher's own path is unknown"));

    http::Timeouts t;
    t.connect_ms = kConnectMs;
    t.read_ms = kReadMs;
    auto request = http::channel_request(channel, "", t);
    if (!request) return std::unexpected(request.error());
    // The access key goes with the request only while it is on the
    // channel's origin: another host never sees it.
    request->url = url;

    // From here on, each early return deletes the partial or rejected download through this
    // object's destructor.
    TempFile temp{name_beside(target, kDownloadKind)};
    Progress progress_events{&progress};
    auto done = http::download_to(
        *request, temp.path,
        [&](const http::Head& head) {
            progress_events.start(head.content_length);
            return std::optional<http::HeadRefusal>();
        },
        [&](const char*, std::size_t n) {
            progress_events.add(n);
            return std::optional<std::string>();
        });
    if (!done) return std::unexpected(download_failure_text(done.error(), target));
    // Flushes the bytes still held back by the interval, so that they are reported before
    // "Finished".
    progress_events.report(true);
    // "Finished" ends the download only; verification and replacement follow and can still fail.
    progress_events.emit(Json{{"event", "Finished"}});

    // Reads the file back from disk, so it checks what was actually stored. It must stay ahead of
    // the steps that make the file executable and put it in place.
    if (auto ok = verify_file(temp.path, *key, *sig); !ok) return std::unexpected(ok.error());

    // Same permissions as the executable it replaces, and runnable by its owner.
    std::error_code ec;
    // The default is 0755, used when the target's own mode cannot be read.
    fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
    // Adds the owner's read and execute bits to the target's mode, so 0644 becomes 0744. A failure
    // here is not fatal, and `ec` is set afresh by the next call.
    if (auto st = fs::status(target, ec); !ec && fs::exists(st))
        mode = st.permissions() | fs::perms::owner_read | fs::perms::owner_exec;
    fs::permissions(temp.path, mode, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("Could not make the update executable: " + ec.message());
    // The contents must reach the disk before the file takes the target's name; otherwise a power
    // cut could leave an incomplete executable there.
    if (auto synced = platform::sync_file(temp.path); !synced)
        return std::unexpected("Could not write the update beside " + core::path_text(target) + ": " + synced.error());
    // The running launcher's own file: on Windows it steps aside under a
    // name the next start removes.
    if (auto placed = platform::replace_executable(target, temp.path, name_beside(target, kAsideKind)); !placed)
        return std::unexpected("Could not put the update in place of " + core::path_text(target) + ": " +
                               placed.error());
    // The swap succeeded, so the destructor must now leave the path alone.
    temp.keep = true;
    return {};
}

// Ties the manifest, which is not signed itself, to the signed comment: without the version test,
// an older signed release could be offered under a newer number. Both values are compared as exact
// text, so "1.2" does not match "1.2.0". An empty optional means no problem.
std::optional<std::string> trusted_comment_problem(std::string_view comment, std::string_view version,
                                                   std::string_view platform) {
    std::optional<std::string_view> signed_version, signed_platform;
    std::size_t start = 0;
    // Splits at tabs: in "version:1.2\tplatform:x" the first field ends at 11 and the next starts
    // at 12. The last field sets `start` to size + 1, which ends the loop. Unknown fields are
    // skipped, and of a repeated field the last one counts.
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view field = comment.substr(start, end - start);
        if (field.starts_with("version:")) signed_version = field.substr(8);
        else if (field.starts_with("platform:")) signed_platform = field.substr(9);
        start = end + 1;
    }
    if (!signed_version)
        return std::string("The update's signature does not name the version it is for, so it is refused");
    if (*signed_version != version)
        return "The update's signature is for version " + std::string(*signed_version) + ", not " +
               std::string(version) + ", so it is refused";
    if (!signed_platform)
        return std::string("The update's signature does not name the platform it is for, so it is refused");
    if (*signed_platform != platform)
        return "The update's signature is for " + std::string(*signed_platform) + ", not " + std::string(platform) +
               ", so it is refused";
    return std::nullopt;
}

// Writes the fields that trusted_comment_problem reads, plus a timestamp and file name that it
// ignores. The values are not escaped, so a tab inside one would split it into two fields.
std::string trusted_comment_for(std::uint64_t timestamp, std::string_view file, std::string_view version,
                                std::string_view platform) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file) + "\tversion:" +
           std::string(version) + "\tplatform:" + std::string(platform);
}

void remove_update_leftovers(const std::filesystem::path& exe) {
    namespace fs = std::filesystem;
    // Without a file name the prefixes would be just "." and the kind, and could match files that
    // have nothing to do with this executable.
    if (exe.empty() || !exe.has_filename()) return;
    const std::string name = "." + core::path_text(exe.filename());
    const std::string download = name + std::string(kDownloadKind), aside = name + std::string(kAsideKind);
    std::error_code ec;
    // Paths are collected first and removed after the walk, because it is unspecified whether an
    // iterator notices changes to its directory.
    std::vector<fs::path> doomed;
    // The sweep is best effort: a directory that cannot be opened or read on ends the loop
    // quietly, and what was found up to then is still removed.
    for (fs::directory_iterator it(exe.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = core::path_text(it->path().filename());
        if ((entry.starts_with(download) || entry.starts_with(aside)) && it->is_regular_file(ec))
            doomed.push_back(it->path());
    }
    // An executable set aside that still runs (the launcher that updated
    // itself, not ended yet) cannot go on Windows: the next start tries again.
    for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace gl::update
