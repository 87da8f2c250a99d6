#pragma once
// The rules every entry of a package must keep, read from the entry list
// alone before anything is written, so that what a package installs never
// depends on the order in which the unpacking readers reach its entries:
// names stay inside the tool folder, only files, folders and links inside
// it, no name twice, no name that is both a file (or link) and a folder.
// Entries that macOS adds to the zips it makes are dropped.
//
// The launcher's unpacking (archive.cpp) and the publishing tool both go
// through these rules: see unpack_package in install.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gl::install {

enum class EntryType { File, Folder, Link, Other };

// One entry as the archive describes it.
struct PackageEntry {
    std::string_view name;      // as the archive spells it
    EntryType type = EntryType::File;
    std::string_view link;      // a link's target
    std::string_view hardlink;  // the entry a hard link repeats, or empty
};

// The entry list of one package, fed in archive order.
class PackageNames {
public:
    // What is wrong with `entry` (the message names it), or nothing.
    std::optional<std::string> add(const PackageEntry& entry);
    // Whether the entry `add` accepted last is left out of the install:
    // anything below a top folder "__MACOSX" and files named ".DS_Store"
    // (folder settings and resource forks of the Mac that zipped it). They
    // are dropped before the top folder is looked at, so a "__MACOSX" beside
    // a tool's only folder does not keep that folder from moving up.
    bool last_dropped() const { return last_dropped_; }

private:
    struct Seen {
        bool folder = false;
        bool listed = false;   // an entry of its own, not only a parent of one
        bool link = false;     // a non-folder that is a link
        std::string entry;     // the entry that made it, as spelled there
    };
    std::unordered_map<std::string, Seen> seen_;  // by comparison key
    bool last_dropped_ = false;
};

// The name an entry lands at, relative to the tool folder, as the file
// system will see it: "." and empty components gone, no trailing slash
// ("a/./b/" and "a//b" are both "a/b"). Meant for names without "..".
std::string normal_entry_name(std::string_view name);

// Two normal names land on the same file when their keys are equal. Linux
// tells names apart by case, so the key is the name itself there; a
// Windows build folds case, as its file systems do.
std::string name_key(std::string_view normal_name);

}  // namespace gl::install
