#pragma once
// What the install's pieces share: the install itself (install.cpp), the
// resumable download (download.cpp) and the start-up sweep (sweep.cpp).
#include "install/install.hpp"
#include "install/places.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gl::install::detail {

using Clock = std::chrono::steady_clock;

bool stop_requested(const InstallControl& control);
// One "install-progress" event.
void emit(const std::string& id, const char* phase, const std::string& message, std::uint64_t received = 0,
          std::uint64_t total = 0);

void remove_quiet(const fs::path& p);
// A folder tree and all it holds, whatever its modes; what cannot go stays.
void remove_all_quiet(const fs::path& p);
bool exists_no_follow(const fs::path& p);

// Whether another install (of another launcher, at start-up) holds the lock
// of `folder`.
bool installing_elsewhere(const core::DataPaths& paths, const std::string& folder);

// Finishes or undoes the swap of `folder` that its journal tells of, when a
// crash cut one short (see startup_sweep); nothing without a journal. The
// caller holds the folder's turn.
void finish_interrupted_swap(const core::DataPaths& paths, const std::string& folder);

// Downloads the package into `part`, going on from a kept part when its note
// allows and trying again after transient failures; answers the SHA-256 of
// the whole file as hex, or the failure's message.
std::expected<std::string, std::string> download(const catalog::CatalogTool& tool, const fs::path& part,
                                                 const core::ChannelConfig& channel, const InstallControl& control);
// Whether `part` is kept for a later try: see download.cpp.
bool resumable_part(const fs::path& part);
// Drops a kept part and its note, the note first.
void forget_part(const fs::path& part);
// Keeps a complete part whose bytes matched `sha256` for the next install of
// the same package, its note saying so; without a checksum it is left as it
// is (for the start-up sweep).
void keep_verified_part(const fs::path& part, const std::string& sha256);
// A package kept by keep_verified_part for the entry's checksum, hashed
// again (emitting ("verifying", kUsingKeptPackage) first): its digest when it
// still matches. A kept part that does not fit the entry is dropped.
std::optional<std::string> reuse_verified_part(const catalog::CatalogTool& tool, const fs::path& part,
                                               const InstallControl& control);

}  // namespace gl::install::detail
