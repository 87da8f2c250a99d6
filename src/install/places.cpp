/*
 * Builds the names of an install's working files from a tool folder name, and takes such names
 * apart again to tell whose they are. Builders and parsers share the suffix constants below, so
 * changing one changes both directions at once, and leftovers already on disk under the old
 * spelling stop being recognised. InstallPlaces joins the built names to the data folders for one
 * install, and its old_copy also asks the disk which name is still free.
 */
#include "install/places.hpp"

#include "core/text.hpp"
#include "core/util.hpp"

#include <tuple>
#include <utility>

namespace gl::install::detail {

namespace {

constexpr std::string_view kStaging = ".staging";
constexpr std::string_view kOldCopy = ".old-";
constexpr std::string_view kSequence = "-";
constexpr std::string_view kRemoving = ".removing";
// A journal is hidden: no tool folder name starts with a dot.
constexpr std::string_view kHidden = ".";
constexpr std::string_view kJournal = ".swap";
constexpr std::string_view kPart = ".part";
constexpr std::string_view kNote = ".json";
constexpr std::string_view kLock = ".lock";
constexpr std::string_view kTemp = ".tmp-";

// Empty text is refused, so a bare ".old-" or a trailing dash never passes as a stamp.
bool only_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The seconds and sequence of an old copy's "<digits>" or "<digits>-<digits>".
// Digits beyond the range still mark an old copy: the newest of all.
std::optional<std::pair<std::uint64_t, std::uint64_t>> old_copy_stamp(std::string_view stamp) {
    std::string_view seconds = stamp;
    std::string_view sequence;
    // Splits at the first dash: "100-2" gives 100 and 2, while "100-" and "100-2-1" are refused
    // because what follows that dash is not all digits.
    if (auto dash = stamp.find(kSequence); dash != std::string_view::npos) {
        seconds = stamp.substr(0, dash);
        sequence = stamp.substr(dash + kSequence.size());
        if (!only_digits(sequence)) return std::nullopt;
    }
    if (!only_digits(seconds)) return std::nullopt;
    // A missing sequence counts as 0, so compared as pairs "100" comes before "100-1", and that
    // before "101".
    return std::pair{core::parse_decimal(seconds).value_or(UINT64_MAX),
                     sequence.empty() ? 0 : core::parse_decimal(sequence).value_or(UINT64_MAX)};
}

// `name` without `suffix`, when it ends with it.
std::optional<std::string_view> before_suffix(std::string_view name, std::string_view suffix) {
    // A name that is nothing but the suffix gives an empty view, not nullopt, so callers check for
    // an empty folder themselves.
    if (!name.ends_with(suffix)) return std::nullopt;
    return name.substr(0, name.size() - suffix.size());
}

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out += b;
    return out;
}

}  // namespace

std::string staging_name(std::string_view folder) { return joined(folder, kStaging); }

std::string old_copy_name(std::string_view folder, std::uint64_t seconds, std::uint64_t sequence) {
    std::string name = joined(folder, kOldCopy) + std::to_string(seconds);
    // Sequence 0 is left out of the name, and old_copy_stamp reads its absence back as 0.
    if (sequence != 0) name += joined(kSequence, std::to_string(sequence));
    return name;
}

std::string removing_name(std::string_view folder) { return joined(folder, kRemoving); }

std::string journal_name(std::string_view folder) { return joined(kHidden, joined(folder, kJournal)); }

std::string part_name(std::string_view folder) { return joined(folder, kPart); }

fs::path note_path(const fs::path& part) {
    fs::path note = part;
    // Appends to the file name itself; the / operator would make the note a child of the part.
    note += kNote;
    return note;
}

fs::path lock_path(const core::DataPaths& paths, std::string_view folder) {
    return paths.cache / "locks" / joined(folder, kLock);
}

std::optional<Leftover> parse_leftover(std::string_view name) {
    Leftover found;
    std::string_view folder;
    if (auto staged = before_suffix(name, kStaging)) {
        found.kind = Leftover::Kind::staging;
        folder = *staged;
    } else if (auto removing = before_suffix(name, kRemoving)) {
        found.kind = Leftover::Kind::removing;
        folder = *removing;
    } else if (auto at = name.rfind(kOldCopy); at != std::string_view::npos) {
        // The last ".old-" marks the stamp, so "a.old-1.old-2" is read as folder "a.old-1" with
        // stamp 2.
        auto stamp = old_copy_stamp(name.substr(at + kOldCopy.size()));
        if (!stamp) return std::nullopt;
        found.kind = Leftover::Kind::old_copy;
        folder = name.substr(0, at);
        std::tie(found.seconds, found.sequence) = *stamp;
    } else {
        return std::nullopt;
    }
    // The folder must come back from tool_folder_name unchanged; a name it would alter is not
    // taken for a leftover.
    if (folder.empty() || core::tool_folder_name(folder) != folder) return std::nullopt;
    found.folder = std::string(folder);
    return found;
}

std::optional<std::string> parse_journal_name(std::string_view name) {
    if (!name.starts_with(kHidden)) return std::nullopt;
    // The leading dot goes first, so ".swap" alone does not match and "..swap" leaves an empty
    // folder, which is refused.
    auto folder = before_suffix(name.substr(kHidden.size()), kJournal);
    if (!folder || folder->empty()) return std::nullopt;
    return std::string(*folder);
}

std::optional<std::string> journal_of_temp(std::string_view name) {
    if (!name.starts_with(kHidden)) return std::nullopt;
    const std::string marker = joined(kJournal, kTemp);
    auto at = name.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    // Cuts just before ".tmp-": ".a.swap.tmp-12-3" gives ".a.swap". The digits are left for
    // writer_of_temp to check.
    return std::string(name.substr(0, at + kJournal.size()));
}

std::optional<std::string> download_owner(std::string_view name) {
    // What follows ".part" is not looked at, so "a.part", "a.part.json" and "a.part.json.tmp-12-3"
    // all give "a".
    auto at = name.rfind(kPart);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(0, at));
}

// Looks at the last extension, so the note "a.part.json" does not count as a part.
bool is_part_name(const fs::path& path) { return path.extension() == kPart; }

std::optional<std::uint64_t> writer_of_temp(std::string_view name, std::string_view base) {
    const std::string prefix = joined(base, kTemp);
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || !only_digits(rest.substr(0, dash)) || !only_digits(rest.substr(dash + 1)))
        return std::nullopt;
    // For "<base>.tmp-12-3" this is 12; digits too large to parse give 0 rather than nothing, so
    // the name still counts as a temporary file.
    return core::parse_decimal(rest.substr(0, dash)).value_or(0);
}

// The other members are built from the member folder, which must stay declared first: members are
// initialised in declaration order, and folder_name has been moved from by then.
InstallPlaces::InstallPlaces(const core::DataPaths& paths, std::string folder_name)
    : folder(std::move(folder_name)),
      part(paths.downloads / part_name(folder)),
      staging(paths.tools / staging_name(folder)),
      target(paths.tools / folder),
      journal(paths.tools / journal_name(folder)),
      lock(lock_path(paths, folder)) {}

fs::path InstallPlaces::old_copy(std::uint64_t seconds) const {
    for (std::uint64_t sequence = 0;; ++sequence) {
        fs::path aside = target.parent_path() / old_copy_name(folder, seconds, sequence);
        // Free, or not to be told here: the rename reports why.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as taken. The name is
        // only found free, not reserved.
        if (fs::symlink_status(aside, ec).type() == fs::file_type::not_found || ec) return aside;
    }
}

}  // namespace gl::install::detail
