#pragma once
// The names an install, a removal and a download give to what they leave in
// the data folder, made and read back here alone. In the tools folder:
//   "<folder>.staging"        the package being unpacked
//   "<folder>.old-<seconds>"  the old version while the new one moves in;
//   "<folder>.old-<seconds>-<n>"  the same when a copy of that second is
//                             still there (n = 1, 2, ...)
//   "<folder>.removing"       a tool folder being removed
//   ".<folder>.swap"          the journal of a swap (no tool folder name
//                             starts with a dot, so it never meets one)
// in the downloads folder "<folder>.part" and its resume note
// "<folder>.part.json", and in the cache "locks/<folder>.lock".
#include "core/data.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gl::install::detail {

namespace fs = std::filesystem;

std::string staging_name(std::string_view folder);
// `sequence` 0 gives "<folder>.old-<seconds>", any other "...-<sequence>".
std::string old_copy_name(std::string_view folder, std::uint64_t seconds, std::uint64_t sequence = 0);
std::string removing_name(std::string_view folder);
std::string journal_name(std::string_view folder);
std::string part_name(std::string_view folder);
// The resume note beside a part file.
fs::path note_path(const fs::path& part);
// The file an install of `folder` keeps locked.
fs::path lock_path(const core::DataPaths& paths, std::string_view folder);

// A name in the tools folder that an install or a removal makes beside a
// tool folder.
struct Leftover {
    enum class Kind { staging, old_copy, removing };
    Kind kind;
    std::string folder;        // the tool folder it belongs to
    std::uint64_t seconds = 0;   // of an old copy: when it was moved aside (saturated)
    std::uint64_t sequence = 0;  // of an old copy: its place among those of that second (saturated)
};
// Nothing when `name` is none of those, or what precedes the suffix is not
// a tool folder name.
std::optional<Leftover> parse_leftover(std::string_view name);
// The tool folder of a journal ".<folder>.swap".
std::optional<std::string> parse_journal_name(std::string_view name);
// The journal whose replacing write left `name` (".<folder>.swap.tmp-..."),
// as a base for writer_of_temp.
std::optional<std::string> journal_of_temp(std::string_view name);
// The tool folder whose download left `name` in the downloads folder: its
// part, its note, or a temporary file of either's replacing write.
std::optional<std::string> download_owner(std::string_view name);
// Whether `path` is named as a part file.
bool is_part_name(const fs::path& path);
// The process id in the name of a replacing write's temporary file of
// `base` ("<base>.tmp-<pid>-<n>"), nothing for any other name.
std::optional<std::uint64_t> writer_of_temp(std::string_view name, std::string_view base);

// Where one install of one tool works. Built once per install and handed
// to each of its steps.
struct InstallPlaces {
    std::string folder;  // the tool folder's name
    fs::path part;       // the package's download
    fs::path staging;    // where it is unpacked
    fs::path target;     // the tool folder
    fs::path journal;    // the swap's journal
    fs::path lock;       // held while the install runs
    InstallPlaces(const core::DataPaths& paths, std::string folder);
    // Where the old version goes while the new one moves in: the first
    // old-copy name of `seconds` that nothing in the tools folder bears, so
    // that a copy one removal could not take away never blocks the next
    // update of the same second.
    fs::path old_copy(std::uint64_t seconds) const;
};

}  // namespace gl::install::detail
