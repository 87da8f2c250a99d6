#pragma once
// The launcher's self-update: read the channel's update manifest, offer a
// newer version, download it with progress, check its minisign signature and
// put it in place of the running executable.
#include "core/channel_config.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gl::update {

// The manifest's key for the system and processor this launcher runs on.
const char* platform_target();

struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string date;       // the manifest's `pub_date`; may be empty
    std::string url;        // where the new executable is downloaded from
    std::string signature;  // Base64 of the whole minisign signature file
};

// What the page receives from a check: {version, notes, date}.
Json offer_json(const UpdateOffer& offer);

// Reads a manifest: {version, notes, pub_date, platforms: {target: {url,
// signature}}}. Nothing is offered when the version is not newer than
// `current_version` or the manifest has no entry for `target`.
std::expected<std::optional<UpdateOffer>, std::string> offer_from_manifest(std::string_view body,
                                                                          std::string_view current_version,
                                                                          std::string_view target);

// GET channel base + "/updater/latest.json". `timeout_ms` bounds the whole
// exchange when given.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const core::ChannelConfig& channel,
                                                                       std::string_view current_version,
                                                                       std::optional<long> timeout_ms);

// Receives {"event":"Started","data":{"contentLength":n}} (without the length
// when the server does not announce one), {"event":"Progress","data":
// {"chunkLength":n}} (the lengths add up to the bytes received) and
// {"event":"Finished"} once the download is complete.
using ProgressFn = std::function<void(const Json& event)>;

// Downloads the offered file beside `target` under a temporary name, checks
// its signature against the public key (the Base64 of the key file) and
// puts it in place of `target` (platform::replace_executable: on Windows the
// running executable is renamed aside first), executable. On any failure
// `target` is left as it was and the temporary file is removed. The
// channel's access key is sent only when the download URL is on the
// channel's own origin.
std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const core::ChannelConfig& channel,
                                                      std::string_view pubkey_base64,
                                                      const std::filesystem::path& target,
                                                      const ProgressFn& progress);

// A signature binds its file to one version for one platform through its
// trusted comment: tab-separated "name:value" fields, among them
// "version:<version>" and "platform:<platform>" (publish-update writes
// "timestamp:<s>\tfile:<name>\tversion:<v>\tplatform:<p>"). Answers why a
// comment does not bind the offered version and this platform.
std::optional<std::string> trusted_comment_problem(std::string_view comment, std::string_view version,
                                                   std::string_view platform);

// The trusted comment publish-update signs with.
std::string trusted_comment_for(std::uint64_t timestamp, std::string_view file, std::string_view version,
                                std::string_view platform);

// Removes the temporary files a self-update that was cut short left beside
// the executable (".<name>.update-..."), and the executables that stepped
// aside for an update (".<name>.old-...", Windows) once nothing runs from
// them. Run at start-up.
void remove_update_leftovers(const std::filesystem::path& exe);

}  // namespace gl::update
