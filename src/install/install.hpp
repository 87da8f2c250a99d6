#pragma once
// Installing and updating a tool from its catalog entry: download, checksum,
// unpack into a staging folder, swap into place, record in the registry.
#include "catalog/catalog.hpp"
#include "core/channel_config.hpp"
#include "core/command.hpp"
#include "core/data.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace gl::install {

// Payload of the "install-progress" event.
struct InstallProgress {
    std::string id;
    std::string phase;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string message;
};
Json progress_to_json(const InstallProgress& p);

// The whole pipeline for one catalog entry. Emits "install-progress" events
// as it goes and answers the installed record or the failure's message.
// Installs that share a tool folder run one after the other; others run side
// by side. Blocks the calling thread (a worker) until the install has ended.
std::expected<core::InstalledTool, std::string> run_install(const core::DataPaths& paths, const catalog::CatalogTool& tool,
                                                      const core::ChannelConfig& channel);

// Removes what an interrupted install left behind: staging and old-version
// folders in the tools folder, every file in the downloads folder.
void startup_sweep(const core::DataPaths& paths);

// Ends background instances (no visible window) of the one tool that keeps
// running unseen, when they run from `exe`. Answers how many were ended.
std::expected<int, std::string> close_background_fabricor(const fs::path& exe);

// ---- parts of the pipeline, usable on their own ----

// Lowercase hex of a digest.
// A computed digest matches the catalog's when both have the same length and
// are equal ignoring ASCII case.
bool digest_matches(std::string_view computed_hex, std::string_view expected);

// Bytes of a folder's files, subfolders included; a link counts only itself.
// A folder that cannot be listed counts 0.
std::uint64_t folder_size(const fs::path& folder);

// Extracts every entry of a zip archive into `dest` (an existing folder).
// Refuses entries that would land outside `dest` (".." components, absolute
// names, links pointing out), special files, and entries whose data fails
// its CRC. The error is the archive reader's text or the refusal's.
std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest);

// When `folder` holds exactly one entry and that entry is a folder, moves
// that folder's entries up into `folder` and removes it.
void flatten_single_top_folder(const fs::path& folder);

}  // namespace gl::install
