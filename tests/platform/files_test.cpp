// Files on both systems: reads that refuse anything but a regular file,
// replacing writes, creation that never overwrites, folders, owners.
#include "helpers.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

#ifdef _WIN32
// The system's own numbers for three failures, matched against the end of an error text. Windows
// tells a missing file (2) from a missing folder on the way to it (3), so the latter has its own
// constant, kPathNotFound; on Linux both are ENOENT.
constexpr int kNotFound = ERROR_FILE_NOT_FOUND;
constexpr int kExists = ERROR_FILE_EXISTS;
constexpr int kNotAFolder = ERROR_DIRECTORY;
#else
constexpr int kNotFound = ENOENT;
constexpr int kExists = EEXIST;
constexpr int kNotAFolder = ENOTDIR;
#endif

// The opening parenthesis and the words before the number make the match cover the whole code: the
// suffix for 2 does not fit a text ending in "(os error 12)".
std::string code_suffix(int code) { return " (os error " + std::to_string(code) + ")"; }

// Something that is not a regular file and that an open must not wait on:
// a FIFO without a writer here, a pipe with listening instances on Windows
// (one for each open of the test).
struct Pipe {
    fs::path path;
#ifdef _WIN32
    // Both start as invalid handles, so the destructor can tell which ones were really opened.
    HANDLE servers[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    // The folder goes unused here because Windows pipes live in a namespace of their own. The
    // process id in the name keeps test programs running at the same time apart.
    explicit Pipe(const TempFolder&) {
        path = u8("\\\\.\\pipe\\gl-platform-" + std::to_string(platform::current_pid()));
        // Both instances share one name, and the limit of 2 passed to the call has to cover the
        // length of the array; with a lower one the second creation fails and ok() answers false.
        for (auto& server : servers)
            server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 512, 512, 0, nullptr);
    }
    ~Pipe() {
        for (auto server : servers)
            if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    bool ok() const { return servers[0] != INVALID_HANDLE_VALUE && servers[1] != INVALID_HANDLE_VALUE; }
#else
    explicit Pipe(const TempFolder& dir) : path(dir / "fifo") {}
    // This call also makes the FIFO, so it has to come before the path is used and can succeed
    // just once: a second call finds the name taken and returns false.
    bool ok() const { return ::mkfifo(path.c_str(), 0600) == 0; }
#endif
};

#ifdef _WIN32
const char* const kDevice = "NUL";
#else
const char* const kDevice = "/dev/null";
#endif

TEST(PlatformFiles, ReadFileTakesOnlyRegularFiles) {
    TempFolder dir;
    // The length is given because the text holds a zero byte; without it the string would end
    // after the 6 bytes of "line\r\n". The line break and the 0xff byte would show a read that
    // translates text.
    const std::string bytes("line\r\n\0binary\xff", 14);
    write_bytes(dir / "data.bin", bytes);
    write_bytes(dir / "empty", "");
    fs::create_directory(dir / "folder");
    Pipe pipe(dir);
    ASSERT_TRUE(pipe.ok());

    auto data = platform::read_file(dir / "data.bin");
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, bytes);
    // An empty file is a success with an empty string, not an error.
    EXPECT_EQ(platform::read_file(dir / "empty"), std::string());

    auto missing = platform::read_file(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().ends_with(code_suffix(kNotFound))) << missing.error();

    // A folder, a character device and a pipe. Each is opened twice below, once by read_file and
    // once by open_regular_file, which is what the two pipe instances are for.
    const fs::path refused[] = {dir / "folder", u8(kDevice), pipe.path};
    for (const auto& path : refused) {
        auto r = platform::read_file(path);
        ASSERT_FALSE(r.has_value()) << text_of(path);
        EXPECT_EQ(r.error(), text_of(path) + " is not a regular file");
        auto opened = platform::open_regular_file(path);
        ASSERT_FALSE(opened.has_value()) << text_of(path);
        EXPECT_EQ(opened.error().message, "not a regular file");
    }
}

TEST(PlatformFiles, ReadRegularFileKeepsToItsLimit) {
    TempFolder dir;
    write_bytes(dir / "ten", "0123456789");
    // The limit is inclusive: 10 bytes pass a limit of 10, while a limit of 9 gives an error
    // instead of the first 9 bytes.
    EXPECT_EQ(platform::read_regular_file(dir / "ten", 10), "0123456789");
    auto over = platform::read_regular_file(dir / "ten", 9);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "larger than 9 bytes");
}

TEST(PlatformFiles, ReadAtReadsWholeRangesOnly) {
    TempFolder dir;
    write_bytes(dir / "f", "abcdefghij");
    auto f = platform::open_regular_file(dir / "f");
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->size, 10u);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        // With nullopt read_at has to return false.
        std::optional<std::string> want;
    };
    // The file has 10 bytes. 7+3 ends exactly at its end and succeeds, 8+3 would need an eleventh
    // byte and fails whole, and an empty range is fine. The offset 2^40 cut to 32 bits would be 0
    // and would wrongly read "a".
    const Case cases[] = {{0, 3, "abc"}, {7, 3, "hij"}, {4, 0, ""}, {8, 3, std::nullopt}, {10, 1, std::nullopt},
                          {std::uint64_t(1) << 40, 1, std::nullopt}};
    for (const auto& c : cases) {
        std::string out(c.size, '\0');
        bool ok = platform::read_at(*f, c.offset, c.size, out.data());
        EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.want) << c.offset << "+" << c.size;
    }
    // The handle moves with the record and is closed once.
    platform::RegularFile moved = std::move(*f);
    char c = 0;
    EXPECT_TRUE(platform::read_at(moved, 1, 1, &c));
    EXPECT_EQ(c, 'b');
}

TEST(PlatformFiles, ReplaceFileSwapsTheWholeContent) {
    TempFolder dir;
    const fs::path target = dir / "settings ✓.json";
    // The first round creates the file and the later ones replace it. Ending with empty content
    // after 300000 bytes shows that nothing of the longer file stays behind.
    for (const std::string& content : {std::string("first"), std::string(300000, 'x'), std::string()}) {
        auto r = platform::replace_file(target, content);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(read_bytes(target), content);
        // The target being the single name in the folder shows that no temporary file is left
        // beside it.
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings ✓.json"});
    }
    auto r = platform::replace_file(dir / "no such folder" / "f", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with(code_suffix(kPathNotFound))) << r.error();
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings ✓.json"});
}

// The launcher putting an update in place of its own executable while it
// runs: a real running program's file. The new file is whole at the name and
// starts; the running one goes on. Windows keeps the old file under the
// name it stepped aside to; Linux needs no such name.
TEST(PlatformFiles, RunningExecutableIsReplaced) {
    TempFolder dir;
    const std::string suffix = platform::exe_suffix();
    const fs::path target = dir / ("Lâuncher" + suffix);
    const fs::path update = dir / (".Lâuncher" + suffix + ".update-1");
    const fs::path aside = dir / (".Lâuncher" + suffix + ".old-1");
    fs::copy_file(child_program(), target);
    const std::string old_bytes = read_bytes(target);
    // The same program with bytes after its end, which neither system's
    // loader reads: another file that starts just the same.
    const std::string new_bytes = old_bytes + "\n-- the update --\n";
    write_bytes(update, new_bytes);
    // On Linux the new file needs the execute bit, or the start of the replaced target below would
    // fail.
    fs::permissions(update, fs::perms::owner_all, fs::perm_options::add);
    // Declared after the folder, so it is destroyed first: the child has ended before its
    // executable is deleted, which Windows refuses for a running program.
    Running running(start(target, {"wait"}));
#ifdef _WIN32
    // Why the executable steps aside: the system refuses to replace it.
    ASSERT_FALSE(MoveFileExW(update.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
#endif
    auto placed = platform::replace_executable(target, update, aside);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(read_bytes(target), new_bytes);
    EXPECT_FALSE(fs::exists(update));
    // A timeout of 0 asks without waiting; false means the process has not ended.
    EXPECT_FALSE(platform::wait_process_end(running.pid(), 0)) << "the running program goes on";
    Running started(start(target, {"exit", "5"}));
    EXPECT_EQ(started.exit_code(), 5);
#ifdef _WIN32
    EXPECT_EQ(read_bytes(aside), old_bytes);
#else
    EXPECT_FALSE(fs::exists(aside));
#endif
}

// A second rename that fails undoes the first: the old executable keeps its
// name. A missing executable is simply given the new file.
TEST(PlatformFiles, ReplacingAnExecutableFailsWhole) {
    TempFolder dir;
    const fs::path target = dir / "tool";
    write_bytes(target, "old");
    // The update does not exist, so putting it in place has to fail. The checks below want the old
    // content back under its name and no aside file left.
    auto failed = platform::replace_executable(target, dir / "never written", dir / ".tool.old-1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().ends_with(code_suffix(kNotFound))) << failed.error();
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"tool"});

    write_bytes(dir / "new", "new");
    auto placed = platform::replace_executable(dir / "missing", dir / "new", dir / ".missing.old-1");
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(read_bytes(dir / "missing"), "new");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"missing", "tool"}));
}

TEST(PlatformFiles, CreateFileWithModeNeverOverwrites) {
    TempFolder dir;
    const fs::path file = dir / "discovery.json";
    ASSERT_TRUE(platform::create_file_with_mode(file, "mine", 0600).has_value());
    EXPECT_EQ(read_bytes(file), "mine");
    auto again = platform::create_file_with_mode(file, "theirs", 0600);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().ends_with(code_suffix(kExists))) << again.error();
    EXPECT_EQ(read_bytes(file), "mine");
    auto nowhere = platform::create_file_with_mode(dir / "missing" / "f", "x", 0600);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_TRUE(nowhere.error().ends_with(code_suffix(kPathNotFound))) << nowhere.error();
}

TEST(PlatformFiles, WritersTruncateWhatWasThere) {
    TempFolder dir;
    // The old content is longer on purpose: written over without truncation, it would read "newuch
    // longer old content".
    write_bytes(dir / "private", "a much longer old content");
    ASSERT_TRUE(platform::write_private_file(dir / "private", "new").has_value());
    EXPECT_EQ(read_bytes(dir / "private"), "new");

    write_bytes(dir / "download", "a much longer old content");
    std::FILE* f = platform::open_file_for_writing(dir / "download", 0644);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("abc", 1, 3, f), 3u);
    // Closing flushes the buffered bytes, so it has to come before the file is read back.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_bytes(dir / "download"), "abc");
    EXPECT_EQ(platform::open_file_for_writing(dir / "missing" / "f", 0644), nullptr);

    // Appending keeps what is there and creates nothing.
    f = platform::open_file_for_appending(dir / "download");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("def", 1, 3, f), 3u);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_bytes(dir / "download"), "abcdef");
    EXPECT_EQ(platform::open_file_for_appending(dir / "absent"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "absent"));

    EXPECT_TRUE(platform::sync_file(dir / "download").has_value());
    auto gone = platform::sync_file(dir / "missing");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().ends_with(code_suffix(kNotFound))) << gone.error();
}

TEST(PlatformFiles, FoldersAreMadeOnceAndOnlyWhereTheyFit) {
    TempFolder dir;
    // Three outcomes: true when the folder was made, false when it was there already, and an error
    // otherwise. A missing parent is an error here, whereas create_dirs_with_mode makes the
    // parents too.
    EXPECT_EQ(platform::create_private_dir(dir / "agent"), true);
    EXPECT_EQ(platform::create_private_dir(dir / "agent"), false);
    auto orphan = platform::create_private_dir(dir / "missing" / "agent");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_TRUE(orphan.error().ends_with(code_suffix(kPathNotFound))) << orphan.error();

    EXPECT_EQ(platform::create_dir_with_mode(dir / "one", 0755), true);
    EXPECT_EQ(platform::create_dir_with_mode(dir / "one", 0755), false);

    ASSERT_TRUE(platform::create_dirs_with_mode(dir / "a" / "b c" / "ü", 0755).has_value());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b c" / "ü"));
    ASSERT_TRUE(platform::create_dirs_with_mode(dir / "a" / "b c", 0755).has_value());  // all there already

    write_bytes(dir / "file", "x");
    auto blocked = platform::create_dirs_with_mode(dir / "file" / "below", 0755);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().ends_with(code_suffix(kNotAFolder))) << blocked.error();
}

TEST(PlatformFiles, OwnerIsAskedOfWhatAPathLeadsTo) {
    TempFolder dir;
    write_bytes(dir / "file", "x");
    for (const auto& path : {dir / "file", dir.path}) {
        // The condition in the message tests whether there is an answer, not whether it is true,
        // so error() is read just when the call failed.
        auto own = platform::owned_by_current_user(path);
        EXPECT_EQ(own, true) << (own ? "" : own.error());
    }
    auto missing = platform::owned_by_current_user(dir / "none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().ends_with(code_suffix(kNotFound))) << missing.error();
#ifndef _WIN32
    // Only root can give a file away; the link is followed to it.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    ASSERT_EQ(::chown((dir / "file").c_str(), 65534, 65534), 0);
    fs::create_symlink(dir / "file", dir / "link");
    // The link itself belongs to root, who runs this part, so an answer about the link would be
    // true; false shows that its target was asked.
    EXPECT_EQ(platform::owned_by_current_user(dir / "link"), false);
    EXPECT_EQ(platform::owned_by_current_user(dir.path), true);
#endif
}

#ifndef _WIN32
// Keeps the permission bits and drops the file type. When stat fails the zeroed record gives 0,
// which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Exact permission bits whatever the umask; Windows has none to check.
TEST(PlatformFiles, ModesAreExactWhateverTheUmask) {
    TempFolder dir;
    // This mask strips every bit for group and others, so a mode merely passed to the creating
    // call would turn 0640 into 0600 and 0755 into 0700. It holds for the whole process, so the
    // checks up to its restoring are EXPECTs: a failing ASSERT would return with the mask still
    // set.
    const mode_t saved = ::umask(077);
    // This file exists beforehand and is opened up to 0644, so write_private_file has to narrow
    // it, not just create it with the right mode.
    write_bytes(dir / "private", "old");
    ::chmod((dir / "private").c_str(), 0644);
    EXPECT_TRUE(platform::create_file_with_mode(dir / "made", "x", 0640).has_value());
    EXPECT_TRUE(platform::write_private_file(dir / "private", "x").has_value());
    std::FILE* f = platform::open_file_for_writing(dir / "download", 0644);
    if (f) std::fclose(f);
    EXPECT_TRUE(platform::create_dirs_with_mode(dir / "a" / "b", 0755).has_value());
    EXPECT_TRUE(platform::create_private_dir(dir / "agent").has_value());
    ::umask(saved);
    EXPECT_EQ(mode_of(dir / "made"), 0640u);
    EXPECT_EQ(mode_of(dir / "private"), 0600u);
    EXPECT_EQ(mode_of(dir / "download"), 0644u);
    // The folder made on the way gets the exact mode as well as the last one.
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
    EXPECT_EQ(mode_of(dir / "agent"), 0700u);

    // A folder made earlier with room for others is narrowed again.
    for (mode_t open : {0755, 0777, 0750}) {
        ASSERT_EQ(::chmod((dir / "agent").c_str(), open), 0);
        // False because the folder exists, yet the call still sets its mode back to 0700.
        EXPECT_EQ(platform::create_private_dir(dir / "agent"), false);
        EXPECT_EQ(mode_of(dir / "agent"), 0700u) << std::oct << open;
    }
}
#endif

}  // namespace
}  // namespace gl::test
