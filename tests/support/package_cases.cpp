/*
 * Builds a table of small packages, each paired with the exact refusal expected for it or with the
 * names and bytes it leaves behind. Two helpers fill the rows, one for refusals and one for
 * installs, so a row carries only the fields that apply to its outcome. Some rows depend on the
 * platform, so the table differs between Windows and other builds. A separate function lists a
 * real folder in the notation of the expected trees, so that the two can be compared directly.
 */
#include "support/package_cases.hpp"

#include <algorithm>

namespace gl::test {

namespace fs = std::filesystem;

namespace {

// A refusal met while the entry list is read (before_writing) or later.
enum class When { ListRead, Later };

// The tree stays empty and the size 0, as nothing is expected to be installed. A row that names no
// time counts as refused while the list is read; one refused after that must pass When::Later, or
// before_writing would be wrongly true.
PackageCase refused(std::string what, std::vector<ZipEntry> entries, std::string exe, std::string refusal,
                    When when = When::ListRead) {
    return PackageCase{std::move(what), std::move(entries), std::move(exe), std::move(refusal), when == When::ListRead,
                       {}, 0};
}

// The empty refusal is what marks the row as installing, and the exe is fixed as bin/tool, so the
// entries must yield that path once a lone top folder such as Tool is moved up.
PackageCase installs(std::string what, std::vector<ZipEntry> entries, std::vector<std::string> tree,
                     std::uint64_t size) {
    return PackageCase{std::move(what), std::move(entries), "bin/tool", "", false, std::move(tree), size};
}

}  // namespace

// Entry order is part of a case: the messages quote the names in the order they appear, so x
// before x/y.txt and x/y.txt before x are separate rows with different texts. The messages are
// compared as text, so changing a name in the entries means changing it in the refusal as well.
std::vector<PackageCase> package_cases() {
    // 20 bytes long, the base of the expected sizes: the row with "read me" (7 bytes) expects 27.
    // Folders add nothing, while a link adds the length of its target, so bin/lib -> tool adds 4
    // and that row expects 20 + 4 + 1 = 25.
    const std::string tool = "#!/bin/sh\necho tool\n";
    // The fixed seed gives the same megabyte on every run. It makes one copy of a repeated name
    // far larger than the other, in both orders.
    const std::string big = random_bytes(1024 * 1024, 35);
    // For a link the second field of an entry is its target, not file content: {"lib", "bin",
    // link} is lib -> bin.
    const ZipEntry::Kind dir = ZipEntry::Dir, link = ZipEntry::Link;
    // The two links that lead out differ in how that shows. For bin/up the target ../.. climbs
    // from bin to the top and then one level above it, which the text alone tells. For esc the
    // target p/p/../.. cancels out as text, but p leads to the folder itself, so on disk both p
    // steps stay in place and the two .. steps climb two levels out. That is why esc is expected
    // to be refused later than bin/up.
    return {
        // A name twice: whichever copy was written last would win.
        refused("the exe twice", {{"bin/tool", tool}, {"readme.txt", "r"}, {"bin/tool", "#!/bin/sh\necho later\n"}},
                "bin/tool",
                "Unpack failed: Entry bin/tool appears twice in the package"),
        refused("a name twice, the earlier copy large",
                {{"bin/tool", tool}, {"data/blob", big}, {"data/readme.txt", "r"}, {"data/blob", "small"}}, "bin/tool",
                "Unpack failed: Entry data/blob appears twice in the package"),
        refused("a name twice, the later copy large", {{"data/blob", "small"}, {"bin/tool", tool}, {"data/blob", big}},
                "bin/tool", "Unpack failed: Entry data/blob appears twice in the package"),
        refused("one name in two spellings", {{"bin/tool", tool}, {"./bin//tool", tool}}, "bin/tool",
                "Unpack failed: Entry ./bin//tool appears twice in the package (first as bin/tool)"),
        refused("a folder twice", {{"bin/", "", dir}, {"bin/tool", tool}, {"bin/", "", dir, 0700}}, "bin/tool",
                "Unpack failed: Entry bin/ appears twice in the package"),
        // A name that is a file (or a link) and a folder, in either order.
        refused("a file, then a file inside it", {{"bin/tool", tool}, {"x", "file"}, {"x/y.txt", "y"}}, "bin/tool",
                "Unpack failed: Entries x and x/y.txt clash: x would be both a file and a folder"),
        refused("a file inside, then the file", {{"bin/tool", tool}, {"x/y.txt", "y"}, {"x", "file"}}, "bin/tool",
                "Unpack failed: Entries x/y.txt and x clash: x would be both a file and a folder"),
        refused("a folder entry, then a file of its name", {{"bin/tool", tool}, {"x/", "", dir}, {"x", "file"}},
                "bin/tool", "Unpack failed: Entries x/ and x clash: x would be both a file and a folder"),
        refused("a link, then a file through it", {{"bin/tool", tool}, {"lib", "bin", link}, {"lib/extra", "e"}},
                "bin/tool", "Unpack failed: Entries lib and lib/extra clash: lib would be both a link and a folder"),
        // Names and links out of the tool folder, and what is not a file, folder or link.
        refused("a name with ..", {{"bin/tool", tool}, {"../escape.txt", "x"}}, "bin/tool",
                "Unpack failed: Entry ../escape.txt would be written outside the install folder"),
        refused("an absolute name", {{"bin/tool", tool}, {"/tmp/gearloft-absolute.txt", "x"}}, "bin/tool",
                "Unpack failed: Entry /tmp/gearloft-absolute.txt would be written outside the install folder"),
        refused("a link out", {{"bin/tool", tool}, {"bin/up", "../..", link}}, "bin/tool",
                "Unpack failed: Link bin/up points outside the install folder"),
#ifndef _WIN32
        // Links written to disk (wine makes no symbolic links: these two
        // rows are for Linux).
        refused("a chain of links that climbs out", {{"bin/tool", tool}, {"p", ".", link}, {"esc", "p/p/../..", link}},
                "bin/tool", "Unpack failed: Link esc points outside the tool folder", When::Later),
#endif
        refused("a socket", {{"bin/tool", tool}, {"run.sock", "", ZipEntry::Socket}}, "bin/tool",
                "Unpack failed: Entry run.sock is not a file, folder or link"),
        refused("a device", {{"bin/tool", tool}, {"null", "", ZipEntry::CharDevice}}, "bin/tool",
                "Unpack failed: Entry null is not a file, folder or link"),
        // The exe.
        refused("no exe", {{"bin/other", tool}, {"readme.txt", "r"}}, "bin/tool", "Package does not contain bin/tool",
                When::Later),
        refused("the exe in one of several top entries",
                {{"Tool/bin/tool", tool}, {"Docs/readme.txt", "r"}, {"notes.txt", "n"}}, "bin/tool",
                "Package does not contain bin/tool (it is at Tool/bin/tool, but Tool is not moved up because the "
                "package also holds Docs, notes.txt at its top)",
                When::Later),
        refused("an exe outside the tool folder", {{"bin/tool", tool}}, "../bin/tool",
                "The catalog entry's exe must name a file inside the tool folder: ../bin/tool", When::Later),
        // What installs.
        installs("a __MACOSX folder beside the top folder",
                 {{"Tool/", "", dir},
                  {"Tool/bin/tool", tool},
                  {"Tool/readme.txt", "read me"},
                  {"__MACOSX/", "", dir},
                  {"__MACOSX/Tool/._readme.txt", "resource fork"},
                  {"__MACOSX/._Tool", "resource fork"}},
                 {"bin/", "bin/tool", "readme.txt"}, tool.size() + 7),
        installs(".DS_Store files",
                 {{".DS_Store", "settings"}, {"Tool/.DS_Store", "settings"}, {"Tool/bin/tool", tool},
                  {"Tool/bin/.DS_Store", "settings"}},
                 {"bin/", "bin/tool"}, tool.size()),
#ifndef _WIN32
        installs("a ./ entry first, names below it",
                 {{"./", "", dir}, {"./bin/", "", dir}, {"./bin/tool", tool}, {"./bin/lib", "tool", link},
                  {"./readme.txt", "r"}},
                 {"bin/", "bin/lib -> tool", "bin/tool", "readme.txt"}, tool.size() + 4 + 1),
#endif
        installs("a folder listed after its files", {{"Tool/bin/tool", tool}, {"Tool/bin/", "", dir}, {"Tool/", "", dir}},
                 {"bin/", "bin/tool"}, tool.size()),
        // Linux tells these apart; a Windows build refuses them as a name twice.
#ifdef _WIN32
        refused("names that differ in case", {{"bin/tool", tool}, {"bin/Tool", "upper"}, {"readme.txt", "r"}},
                "bin/tool", "Unpack failed: Entry bin/Tool appears twice in the package (first as bin/tool)"),
#else
        installs("names that differ in case", {{"bin/tool", tool}, {"bin/Tool", "upper"}, {"readme.txt", "r"}},
                 {"bin/", "bin/Tool", "bin/tool", "readme.txt"}, tool.size() + 5 + 1),
#endif
    };
}

// Throws std::filesystem::filesystem_error when the folder is missing or cannot be read; an empty
// folder gives an empty list.
std::vector<std::string> tree_names(const fs::path& folder) {
    std::vector<std::string> out;
    // The iterator does not descend into links by default, so a link to a folder yields one name
    // and a link back to a parent cannot make the walk endless.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // Worked out from the text of the paths, so links are not resolved, and written with
        // forward slashes on Windows too, as the table has them.
        std::string name = it->path().lexically_relative(folder).generic_string();
        // Asks about the link itself. A status that follows links would report a link to a folder
        // as a folder, and a dangling one as missing.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) name += " -> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) name += "/";
        out.push_back(std::move(name));
    }
    // The walk has no defined order. Sorting compares bytes, with the suffixes included, so
    // capitals come first: bin/, bin/Tool, bin/tool, readme.txt. The expected trees must be
    // written in this order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace gl::test
