// Removing folder trees whatever modes or attributes their entries carry,
// never changing anything a link inside points at. The removal runs in the
// child program as the user who owns the tree: as root nothing stops a
// removal, so a test run as root hands the tree to an unprivileged user and
// starts the child as that user.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

#ifndef _WIN32
constexpr unsigned kNobody = 65534;  // nobody and nogroup on Debian
bool running_as_root() { return ::geteuid() == 0; }

unsigned entry_mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void put_mode(const fs::path& p, unsigned mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << text_of(p); }

// Gives `root` and all it holds to nobody; links are changed as links.
void give_to_nobody(const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << text_of(it->path());
}
#endif

// Marks a file or folder read-only: no write bits here (0555 for a folder,
// 0444 for a file), the read-only attribute on Windows.
void make_read_only(const fs::path& p) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(p.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << text_of(p);
    ASSERT_TRUE(SetFileAttributesW(p.c_str(), attributes | FILE_ATTRIBUTE_READONLY)) << text_of(p);
#else
    put_mode(p, fs::is_directory(fs::symlink_status(p)) ? 0555 : 0444);
#endif
}

bool is_read_only(const fs::path& p) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
#else
    return (entry_mode(p) & 0222) == 0;
#endif
}

// Runs the child's removal of `tree` as the user who may remove it; the
// exit code and what it wrote to standard error.
std::pair<std::optional<int>, std::string> remove_as_owner(const TempFolder& dir, const fs::path& tree) {
    const fs::path errors = dir / "child-errors";
    platform::StartRequest request;
    request.error_file = errors;
#ifdef _WIN32
    request.program = child_program();
    request.args = {"remove", text_of(tree)};
#else
    if (running_as_root()) {
        request.program = "/usr/bin/setpriv";
        request.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
                        "--", text_of(child_program()), "remove", text_of(tree)};
    } else {
        request.program = child_program();
        request.args = {"remove", text_of(tree)};
    }
#endif
    auto started = platform::start_child(request);
    if (!started) return {std::nullopt, "cannot start the child: " + started.error()};
    Running child(std::move(*started));
    auto code = child.exit_code();
    return {code, read_bytes(errors)};
}

// What a case builds: the tree to remove, and beside it a folder outside the
// tree that links inside it may point at.
struct Layout {
    fs::path tree, outside;
};

struct RemovalCase {
    const char* name;
    bool needs_links;  // wine makes no symbolic links
    std::function<void(const Layout&)> build;
};

void write_named(const fs::path& folder, const std::string& name) { write_bytes(folder / name, name + " bytes"); }

TEST(RemoveTree, RemovesWhatItsModesGuard) {
    const std::vector<RemovalCase> cases = {
        {"a read-only folder holding a file", false,
         [](const Layout& at) {
             fs::create_directories(at.tree / "ro");
             write_named(at.tree / "ro", "plain.txt");
             make_read_only(at.tree / "ro");
         }},
        {"a read-only file in a read-only folder", false,
         [](const Layout& at) {
             fs::create_directories(at.tree / "ro");
             write_named(at.tree / "ro", "locked.txt");
             make_read_only(at.tree / "ro" / "locked.txt");
             make_read_only(at.tree / "ro");
         }},
        {"a nested read-only tree, the top included", false,
         [](const Layout& at) {
             fs::path deep = at.tree / "a" / "b" / "c";
             fs::create_directories(deep);
             for (fs::path p = deep;; p = p.parent_path()) {
                 write_named(p, "file.bin");
                 make_read_only(p / "file.bin");
                 make_read_only(p);
                 if (p == at.tree) break;
             }
         }},
#ifndef _WIN32
        {"a folder its owner may not even list", false,
         [](const Layout& at) {
             fs::create_directories(at.tree / "closed" / "inner");
             write_named(at.tree / "closed" / "inner", "x");
             put_mode(at.tree / "closed" / "inner", 0);
             put_mode(at.tree / "closed", 0);
         }},
#endif
        {"links out to a read-only folder and to a read-only file", true,
         [](const Layout& at) {
             fs::create_directories(at.tree / "bin");
             fs::create_directory_symlink(at.outside, at.tree / "bin" / "out");
             fs::create_symlink(at.outside / "kept.txt", at.tree / "bin" / "file-out");
             make_read_only(at.tree / "bin");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.needs_links) continue;
#endif
        TempFolder dir;
        const Layout at{dir / "tree", dir / "outside"};
        fs::create_directories(at.tree);
        fs::create_directories(at.outside);
        write_named(at.outside, "kept.txt");
        make_read_only(at.outside / "kept.txt");
        make_read_only(at.outside);
        c.build(at);
        // Wine keeps no read-only attribute on folders: compare with what took.
        const bool outside_marked = is_read_only(at.outside);
        ASSERT_TRUE(is_read_only(at.outside / "kept.txt"));
#ifndef _WIN32
        // The target outside belongs to the same user: a removal that
        // followed a link could change it.
        if (running_as_root()) give_to_nobody(dir.path);
        const unsigned outside_mode = entry_mode(at.outside);
        const unsigned kept_mode = entry_mode(at.outside / "kept.txt");
#endif
        auto [code, errors] = remove_as_owner(dir, at.tree);
        EXPECT_EQ(code, 0) << errors;
        EXPECT_FALSE(fs::exists(fs::symlink_status(at.tree)));
        EXPECT_EQ(names_in(at.outside), std::vector<std::string>{"kept.txt"});
        EXPECT_EQ(read_bytes(at.outside / "kept.txt"), "kept.txt bytes");
        EXPECT_EQ(is_read_only(at.outside), outside_marked);
        EXPECT_TRUE(is_read_only(at.outside / "kept.txt"));
#ifndef _WIN32
        EXPECT_EQ(entry_mode(at.outside), outside_mode);
        EXPECT_EQ(entry_mode(at.outside / "kept.txt"), kept_mode);
#endif
    }
}

TEST(RemoveTree, MissingIsDoneAndAFileGoesToo) {
    TempFolder dir;
    EXPECT_TRUE(platform::remove_tree(dir / "never-there"));
    write_bytes(dir / "single.txt", "x");
    make_read_only(dir / "single.txt");
#ifndef _WIN32
    if (running_as_root()) give_to_nobody(dir.path);
#endif
    auto [code, errors] = remove_as_owner(dir, dir / "single.txt");
    EXPECT_EQ(code, 0) << errors;
    EXPECT_FALSE(fs::exists(dir / "single.txt"));
}

#ifndef _WIN32
// What cannot go is named with the system's own reason, and the rest still
// goes: a folder of another user's inside the tree, which the tree's owner
// may neither open up nor empty.
TEST(RemoveTree, NamesTheEntryThatStaysAndWhy) {
    if (!running_as_root()) GTEST_SKIP() << "needs a second user to own part of the tree";
    TempFolder dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "theirs");
    fs::create_directories(tree / "mine");
    write_named(tree / "theirs", "held.txt");
    write_named(tree / "mine", "gone.txt");
    give_to_nobody(dir.path);
    ASSERT_EQ(::chown((tree / "theirs").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((tree / "theirs" / "held.txt").c_str(), 0, 0), 0);
    put_mode(tree / "theirs", 0555);

    auto [code, errors] = remove_as_owner(dir, tree);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(errors, text_of(tree / "theirs") + ": " + platform::os_error_text(EPERM) + "\n");
    EXPECT_FALSE(fs::exists(tree / "mine"));
    EXPECT_TRUE(fs::exists(tree / "theirs" / "held.txt"));
    EXPECT_EQ(entry_mode(tree / "theirs"), 0555u);
}
#endif

}  // namespace
}  // namespace gl::test
