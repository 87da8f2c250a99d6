/*
 * Checks how a copy of a tool already on the machine is found, and how a chosen file is recorded
 * as an external copy. Detection prefers uninstall records, then candidate paths, and can report a
 * data folder alone; `source` tells which of them answered. Adoption writes a record under the
 * data folder, and the tests load it again to compare it with the returned one. Real files are
 * laid out in temporary folders, with environment variables pointing at them. The environment and
 * the current folder belong to the whole process, so these tests must not run side by side on
 * threads.
 */
#include "detect/detect.hpp"
#include "platform/common/pe_version.hpp"
#include "detect/pe_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <future>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

// The entry has a name to match but no candidate paths or data folders, so a hit can come only
// from an uninstall record until a test fills those in. `exe` names a `bin` folder, yet the copies
// in these tests lie directly in their install folder: the lookup there uses only the file name.
catalog::CatalogTool fabricor_entry() {
    catalog::CatalogTool t;
    t.id = "fabricor";
    t.name = "Fabricor";
    t.version = "2.1.0";
    t.exe = "bin/Fabricor.exe";
    t.args = {"--safe"};
    t.detect = catalog::Detect{{"fabricor"}, {}, {}};
    return t;
}

// Desktop entries are Linux's stand-in for the registry's uninstall records;
// on Windows tests/detect/windows writes registry records instead.
#ifdef _WIN32
#define SKIP_WITHOUT_DESKTOP_ENTRIES() GTEST_SKIP() << "desktop entries stand in for the registry on Linux only"
#else
// Has to be a macro, because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave the test running. The `(void)0` keeps the use with a semicolon a valid
// statement.
#define SKIP_WITHOUT_DESKTOP_ENTRIES() (void)0
#endif

// A private set of desktop-entry folders: two system folders and the user's.
struct DesktopDirs {
    // Must stay the first member: the two variables below are built from its path, and members are
    // initialised in the order of their declaration.
    TempDir root;
    // The order in this list is the search order, so `sys1` is looked at before `sys2`.
    ScopedEnv dirs{"XDG_DATA_DIRS", (root.path / "sys1").string() + ":" + (root.path / "sys2").string()};
    ScopedEnv home{"XDG_DATA_HOME", (root.path / "home").string()};
    // `where` is `sys1`, `sys2` or `home`. The header is written here, so `body` holds only the
    // key lines, each with its own newline.
    void entry(const std::string& where, const std::string& file, const std::string& body) {
        write_text(root.path / where / "applications" / file, "[Desktop Entry]\nType=Application\n" + body);
    }
};

TEST(Detect, DisplayNameMatching) {
    struct Case {
        std::string display;
        std::vector<std::string> names;
        bool match;
    };
    // The display name has to contain one of the names, not the other way round: `Fab` does not
    // match `fabricor`. Case is folded beyond ASCII, and İ becomes two characters, so lengths may
    // change. A display name that is not valid UTF-8 matches nothing, even where its readable part
    // would. Some literals are split because a following `C` or `c` would be read as part of the
    // hex escape.
    const Case cases[] = {
        {"Fabricor 2.1 (64-bit)", {"fabricor"}, true},
        {"Fab", {"fabricor"}, false},
        {"FABRICOR", {"Fabricor"}, true},
        {"Studio Liverant Suite", {"nothing", "LIVERANT"}, true},
        {"\xC3\x89" "CLAIR Studio", {"\xC3\xA9" "clair"}, true},          // É / é
        {"\xCE\xA9" "MEGA", {"\xCF\x89" "mega"}, true},                    // Ω / ω
        {"\xC4\xB0" "zmir", {"i\xCC\x87" "zmir"}, true},                   // İ lowers to i + dot above
        {"Anything", {}, false},
        {std::string("Bad\xFF", 4), {"bad"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect::display_name_matches(c.display, c.names), c.match) << c.display;
}

TEST(Detect, RecordExecutableRules) {
    TempDir dir;
    const std::string exe = (dir / "Fabricor.exe").string();
    const std::string upper = (dir / "Loud.EXE").string();
    const std::string ico = (dir / "Fabricor.ico").string();
    // The .ico file exists too, so its refusal below cannot come from a missing file.
    for (const auto& f : {exe, upper, ico}) write_text(f, "x");
    const std::string folder = dir.path.string();
    struct Case {
        const char* what;
        std::optional<std::string> location;
        std::optional<std::string> icon;
        std::optional<std::string> want;
    };
    // The location joined with the program's name is tried first, with quotes around the folder
    // removed. If no such file is there, the icon is used after its quotes and index are taken
    // off: `"<folder>/Fabricor.exe",0` becomes `<folder>/Fabricor.exe`. An icon has to name an
    // existing program, and `Loud.EXE` is refused although it exists.
    const Case cases[] = {
        {"location", folder, std::nullopt, exe},
        {"quoted location", "\"" + folder + "\"", std::nullopt, exe},
        {"location wins over icon", folder, "\"" + ico + "\",0", exe},
        {"wrong location, quoted icon with index", folder + "/nowhere", "\"" + exe + "\",0", exe},
        {"no location, bare icon", std::nullopt, exe, exe},
        {"empty location, icon", "", exe, exe},
        {"icon ending in .ico", std::nullopt, "\"" + ico + "\",0", std::nullopt},
        {"icon ending in .EXE", std::nullopt, upper, std::nullopt},
        {"icon that does not exist", std::nullopt, folder + "/Gone.exe,1", std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::UninstallRecord r{"Fabricor", c.location, c.icon};
        auto got = detect::record_executable(r, "Fabricor.exe");
        std::optional<std::string> text = got ? std::optional(got->string()) : std::nullopt;
        EXPECT_EQ(text, c.want) << c.what;
    }
}

TEST(Detect, EnvironmentExpansion) {
    ScopedEnv a("GL_DT_A", "/alpha");
    ScopedEnv b("GL_DT_B", "beta");
    // Cleared explicitly, so that a value inherited from the calling shell cannot change the
    // result.
    ScopedEnv unset("GL_DT_UNSET", std::nullopt);
#ifndef _WIN32
    // Windows keeps the environment in UTF-16: no value there is invalid text.
    ScopedEnv bad("GL_DT_BAD", std::string("x\xFFy"));
#endif
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // One reference that cannot be resolved makes the whole text nullopt instead of leaving a
    // half-expanded path. That covers an unset variable, a missing closing percent sign, a stray
    // one after a good reference and an empty name. On Windows GL_DT_BAD is not set above, so its
    // row ends the same way as an unset variable.
    const Case cases[] = {
        {"/plain/path", "/plain/path"},
        {"%GL_DT_A%/Fabricor/Fabricor.exe", "/alpha/Fabricor/Fabricor.exe"},
        {"%GL_DT_A%/%GL_DT_B%-%GL_DT_B%.exe", "/alpha/beta-beta.exe"},
        {"%GL_DT_UNSET%/x", std::nullopt},
        {"%GL_DT_A/x", std::nullopt},
        {"/x/%GL_DT_A%%", std::nullopt},
        {"%%", std::nullopt},
        {"%GL_DT_BAD%", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detect::expand_env_refs(c.in), c.want) << c.in;
}

TEST(Detect, ExecProgramOfDesktopEntries) {
    struct Case {
        std::string exec;
        std::string want;
    };
    // The program is the first word, and quotes let it contain spaces. Inside the quotes a
    // backslash escapes the next quote, so the fourth row continues past `a\"` to the real closing
    // quote and yields `/opt/a"b/c.exe`. Field codes such as %U are left out with the other
    // arguments.
    const Case cases[] = {
        {"/usr/bin/fab --x %U", "/usr/bin/fab"},
        {"\"/opt/Fab Tool/Fab.exe\" %f", "/opt/Fab Tool/Fab.exe"},
        {"  fab", "fab"},
        {"\"/opt/a\\\"b/c.exe\"", "/opt/a\"b/c.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_program(c.exec), c.want) << c.exec;
}

TEST(Detect, DesktopEntriesInSearchOrder) {
    SKIP_WITHOUT_DESKTOP_ENTRIES();
    DesktopDirs d;
    // The entries are written in a different order from the one expected, so the result cannot
    // come from creation order.
    d.entry("home", "a.desktop", "Name=Home One\nExec=/home/one\n");
    d.entry("sys2", "b.desktop", "Name=Second\nPath=/opt/two\n");
    d.entry("sys1", "z.desktop", "Name=First Z\nExec=\"/opt/z z/z.exe\" %U\n");
    d.entry("sys1", "a.desktop", "Name=First A\n");
    d.entry("sys1", "noname.desktop", "Exec=/x\n");
    d.entry("sys1", "latin1.desktop", std::string("Name=Caf\xE9\n"));
    write_text(d.root.path / "sys1" / "applications" / "notes.txt", "[Desktop Entry]\nName=Not an entry\n");
    auto records = platform::uninstall_records();
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.display_name);
    // System folders come before the user's, and inside a folder the file name decides, so
    // `a.desktop` precedes `z.desktop`. `Home One` is listed although `sys1` has an `a.desktop` as
    // well: equal file names do not hide each other. An entry without a name, one whose name is
    // not UTF-8 and a file without the .desktop ending are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"First A", "First Z", "Second", "Home One"}));
    ASSERT_EQ(records.size(), 4u);
    // Exec fills the icon field, already reduced to the program without quotes and arguments, and
    // Path fills the install location. A key that is absent stays nullopt rather than becoming an
    // empty text.
    EXPECT_EQ(records[1].display_icon, "/opt/z z/z.exe");
    EXPECT_EQ(records[1].install_location, std::nullopt);
    EXPECT_EQ(records[2].install_location, "/opt/two");
    EXPECT_EQ(records[2].display_icon, std::nullopt);
}

TEST(Detect, FindsCopyThroughDesktopEntry) {
    SKIP_WITHOUT_DESKTOP_ENTRIES();
    DesktopDirs d;
    TempDir apps;
    write_text(apps / "sys/Fabricor.exe", build_pe(PeSpec{true, true, {2, 1, 0, 7}}));
    write_text(apps / "user/Fabricor.exe", build_pe(PeSpec{true, true, {9, 9, 9, 9}}));
    write_text(apps / "icon/Fabricor.exe", "no version here");
    // The user's own entry comes after the system folders and loses.
    d.entry("home", "fab.desktop", "Name=Fabricor\nPath=" + (apps / "user").string() + "\n");
    d.entry("sys2", "fab.desktop", "Name=Fabricor 2.1 (64-bit)\nPath=" + (apps / "sys").string() + "\n");
    // Read before the matching entry, and its folder does hold the program, but the display name
    // `Fab` does not contain `fabricor`, so it has to be passed over.
    d.entry("sys1", "other.desktop", "Name=Fab\nPath=" + (apps / "sys").string() + "\n");
    auto got = detect::detect_tool(fabricor_entry());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (detect::Detection{(apps / "sys/Fabricor.exe").string(), "2.1.0.7", std::nullopt, "registry"}));
    // The text is compared whole, which also fixes the key order and the null for a missing data
    // folder. The path can be pasted in without escaping because this test runs only where the
    // separator is a slash.
    EXPECT_EQ(detect::detection_to_json(got).dump(),
              "{\"exe\":\"" + (apps / "sys/Fabricor.exe").string() +
                  "\",\"version\":\"2.1.0.7\",\"dataDir\":null,\"source\":\"registry\"}");
}

TEST(Detect, DesktopEntryThroughExecProgram) {
    SKIP_WITHOUT_DESKTOP_ENTRIES();
    DesktopDirs d;
    TempDir apps;
    write_text(apps / "My Apps/Fabricor.exe", "no version resource");
    // Path leads to a folder without the program, so the lookup has to fall back to the Exec line,
    // whose quoted path contains a space.
    d.entry("sys1", "fab.desktop",
            "Name=Fabricor\nPath=" + (apps / "wrong").string() + "\nExec=\"" + (apps / "My Apps/Fabricor.exe").string() +
                "\" %U\n");
    auto got = detect::detect_tool(fabricor_entry());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              (detect::Detection{(apps / "My Apps/Fabricor.exe").string(), std::nullopt, std::nullopt, "registry"}));
}

TEST(Detect, CandidatePathsAndDataFolders) {
    DesktopDirs d;  // no entries at all
    TempDir place;
    ScopedEnv base("GL_DT_BASE", place.path.string());
    ScopedEnv unset("GL_DT_NOPE", std::nullopt);
    write_text(place / "Fabricor/Fabricor.exe", build_pe(PeSpec{false, true, {1, 0, 3, 4}}));
    // A folder whose name ends in .exe: checking for existence alone would accept it as the
    // program.
    fs::create_directories(place / "Folder.exe");
    fs::create_directories(place / "data/Fabricor");

    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::vector<std::string> data;
        std::optional<detect::Detection> want;
    };
    // As the candidates name them, separators and all.
    const std::string exe = place.path.string() + "/Fabricor/Fabricor.exe";
    const std::string data = place.path.string() + "/data/Fabricor";
    // The first candidate that expands and names a regular file wins, and the ones before it are
    // skipped without an error. Data folders are searched in the same way but have to be folders.
    // When both are found they are reported together with source `path`; a data folder alone still
    // counts as a detection, with source `data` and neither program nor version.
    const Case cases[] = {
        {"unset variable skipped, next candidate used",
         {"%GL_DT_NOPE%/Fabricor.exe", "%GL_DT_BASE%/Fabricor/Fabricor.exe"},
         {},
         detect::Detection{exe, "1.0.3.4", std::nullopt, "path"}},
        {"a folder is not an executable",
         {"%GL_DT_BASE%/Folder.exe", "%GL_DT_BASE%/Fabricor/Fabricor.exe"},
         {"%GL_DT_NOPE%/x", "%GL_DT_BASE%/data/missing", "%GL_DT_BASE%/data/Fabricor"},
         detect::Detection{exe, "1.0.3.4", data, "path"}},
        {"only a data folder",
         {"%GL_DT_BASE%/missing.exe"},
         {"%GL_DT_BASE%/data/Fabricor"},
         detect::Detection{std::nullopt, std::nullopt, data, "data"}},
        {"a file is not a data folder", {}, {"%GL_DT_BASE%/Fabricor/Fabricor.exe"}, std::nullopt},
        {"nothing", {"%GL_DT_BASE%/missing.exe"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        catalog::CatalogTool t = fabricor_entry();
        t.detect = catalog::Detect{{"fabricor"}, c.paths, c.data};
        EXPECT_EQ(detect::detect_tool(t), c.want) << c.what;
    }
    catalog::CatalogTool none = fabricor_entry();
    none.detect.reset();
    // This file exists, but without a `detect` part nothing is looked up, so the result is still
    // nullopt.
    none.exe = exe;
    EXPECT_EQ(detect::detect_tool(none), std::nullopt);
    EXPECT_TRUE(detect::detection_to_json(std::nullopt).is_null());
}

TEST(Detect, RegistryWinsOverCandidatePaths) {
    SKIP_WITHOUT_DESKTOP_ENTRIES();
    DesktopDirs d;
    TempDir place;
    write_text(place / "reg/Fabricor.exe", "a");
    write_text(place / "cand/Fabricor.exe", "b");
    d.entry("sys1", "f.desktop", "Name=Fabricor\nPath=" + (place / "reg").string() + "\n");
    catalog::CatalogTool t = fabricor_entry();
    // Both copies exist, so only the order of the two sources can decide between them.
    t.detect->paths = {(place / "cand/Fabricor.exe").string()};
    auto got = detect::detect_tool(t);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exe, (place / "reg/Fabricor.exe").string());
    EXPECT_EQ(got->source, "registry");
}

TEST(Adopt, RecordsExternalCopy) {
    TempDir data;
    TempDir place;
    // The length is what the recorded size is compared with, and it is the only file in the tool's
    // folder.
    const std::string content(1234, 'x');
    write_text(place / "Tools/Fabricor/Fabricor.exe", content);
    const std::string file = (place / "Tools/Fabricor/Fabricor.exe").string();

    auto rec = detect::adopt_tool(data.path, fabricor_entry(), file, std::nullopt);
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->id, "fabricor");
    // Not a program with a version resource, and none given: the version is
    // unknown, never the catalog's 2.1.0.
    EXPECT_EQ(rec->version, "");
    // The chosen file is split in two: its folder becomes `path` and its bare name becomes `exe`,
    // which takes the place of the catalog's `bin/Fabricor.exe`. The arguments still come from the
    // catalog.
    EXPECT_EQ(rec->path, (place / "Tools" / "Fabricor").string());
    EXPECT_EQ(rec->exe, "Fabricor.exe");
    EXPECT_EQ(rec->sizeOnDisk, content.size());
    EXPECT_EQ(rec->args, (std::vector<std::string>{"--safe"}));
    EXPECT_TRUE(rec->external);
    EXPECT_GT(rec->installedAt, 0u);
    auto reg = core::load_registry(data.path);
    ASSERT_EQ(reg.tools.count("fabricor"), 1u);
    EXPECT_EQ(reg.tools["fabricor"], *rec);

    // A given version wins, and the record replaces the earlier one.
    auto again = detect::adopt_tool(data.path, fabricor_entry(), file, "7.7");
    ASSERT_TRUE(again);
    EXPECT_EQ(core::load_registry(data.path).tools["fabricor"].version, "7.7");
}

TEST(Adopt, VersionFromTheCallerElseFromTheFileItself) {
    TempDir data;
    TempDir place;
    write_text(place / "Fabricor.exe", build_pe(PeSpec{true, true, {3, 2, 1, 77}}));
    write_text(place / "NoVersion.exe", build_pe(PeSpec{true, false}));
    struct Case {
        const char* file;
        std::optional<std::string> given;
        std::string recorded;
    };
    // All rows write to the same data folder, each over the record of the one before. The third
    // row therefore also shows that an unknown version is stored as empty and does not leave the
    // earlier `4.0` in place.
    const Case cases[] = {
        {"Fabricor.exe", std::nullopt, "3.2.1.77"},
        {"Fabricor.exe", "4.0", "4.0"},
        {"NoVersion.exe", std::nullopt, ""},
        {"NoVersion.exe", "1.5", "1.5"},
    };
    for (const auto& c : cases) {
        auto rec = detect::adopt_tool(data.path, fabricor_entry(), (place / c.file).string(), c.given);
        ASSERT_TRUE(rec) << rec.error();
        EXPECT_EQ(rec->version, c.recorded) << c.file << " given " << c.given.value_or("nothing");
        EXPECT_EQ(core::load_registry(data.path).tools.at("fabricor").version, c.recorded) << c.file;
    }
}

TEST(Adopt, RefusesWhatIsNotAFile) {
    TempDir data;
    TempDir place;
    fs::create_directories(place / "Folder");
    write_text(place / "loose.exe", "x");
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {(place / "Folder").string(), "That file does not exist"},
        {(place / "missing.exe").string(), "That file does not exist"},
        {"", "That file does not exist"},
        {"loose.exe", "That file is not inside a folder"},
    };
    // A bare file name has no folder part, so `loose.exe` is looked up from the current folder. It
    // exists there, which leaves the missing folder as the reason for its refusal.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(place.path);
    for (const auto& c : cases) {
        auto r = detect::adopt_tool(data.path, fabricor_entry(), c.path, std::nullopt);
        // Not an ASSERT: that would return from the test at once and leave the process in the
        // temporary folder, because the current folder is put back only after the loop.
        EXPECT_FALSE(r) << c.path;
        if (!r) {
            EXPECT_EQ(r.error(), c.message) << c.path;
        }
    }
    fs::current_path(old_cwd);
    EXPECT_TRUE(core::load_registry(data.path).tools.empty());
}

}  // namespace
}  // namespace gl::test

namespace gl::test {
namespace {

#ifndef _WIN32
// Runs a detection on a thread; a FIFO that the detection opens would block
// it forever, so after a generous wait every FIFO is opened for writing,
// which releases the reader, and the case fails.
std::optional<detect::Detection> detect_or_release(const catalog::CatalogTool& tool,
                                                   const std::vector<fs::path>& fifos, bool& hung) {
    // The launch policy matters: a deferred task would not start until get(), and wait_for would
    // report it as deferred, which counts as hung here.
    auto job = std::async(std::launch::async, [&] { return detect::detect_tool(tool); });
    hung = job.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    if (hung) {
        for (const auto& f : fifos) {
            // Without O_NONBLOCK this open could itself block on a FIFO that nobody reads. With it
            // the call fails at once in that case, so a negative descriptor only means that no
            // reader was waiting there. Where one was, opening lets it go on and closing gives it
            // the end of the file.
            int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    // Waits for the thread, so it has to come after the release above; otherwise a blocked
    // detection would hold the test here for good.
    return job.get();
}

TEST(DetectHostile, OnlyRegularFilesOfModestSizeAreRead) {
    DesktopDirs d;
    TempDir place;
    // A FIFO at a candidate path and at a desktop entry's Path + program.
    fs::create_directories(place / "pipes");
    // The FIFO carries the very name that detection looks for, so only a check of the file type
    // can rule it out.
    ASSERT_EQ(::mkfifo((place / "pipes/Fabricor.exe").c_str(), 0600), 0);
    write_text(place / "real/Fabricor.exe", build_pe(PeSpec{true, true, {7, 0, 0, 1}}));
    // A desktop entry that is a huge sparse file, and one that is a FIFO.
    fs::create_directories(d.root.path / "sys1/applications");
    {
        // The first lines form a valid entry that leads to the real program. If the file were read
        // in spite of its size, the result would show source `registry` instead of `path`.
        const fs::path sparse = d.root.path / "sys1/applications/huge.desktop";
        write_text(sparse, "[Desktop Entry]\nName=Fabricor Huge\nPath=" + (place / "real").string() + "\n");
        // Extends the file to 1 GiB of zero bytes; on file systems with sparse files that takes up
        // hardly any disk space.
        fs::resize_file(sparse, std::uintmax_t(1) << 30);
    }
    ASSERT_EQ(::mkfifo((d.root.path / "sys1/applications/pipe.desktop").c_str(), 0600), 0);
    d.entry("sys2", "pipe-path.desktop", "Name=Fabricor Pipe\nPath=" + (place / "pipes").string() + "\n");

    const std::vector<fs::path> fifos = {place / "pipes/Fabricor.exe", d.root.path / "sys1/applications/pipe.desktop"};
    const std::string real = (place / "real/Fabricor.exe").string();
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::optional<detect::Detection> want;
    };
    // Source `path` in the first row shows that none of the desktop entries supplied the hit. The
    // second row leaves out the real candidate, so a nullopt there means that all the odd files
    // were passed over.
    const Case cases[] = {
        {"entries and candidates that are not regular files are skipped",
         {(place / "pipes/Fabricor.exe").string(), real},
         detect::Detection{real, "7.0.0.1", std::nullopt, "path"}},
        {"nothing regular anywhere", {(place / "pipes/Fabricor.exe").string()}, std::nullopt},
    };
    for (const auto& c : cases) {
        catalog::CatalogTool t = fabricor_entry();
        t.detect->paths = c.paths;
        bool hung = false;
        auto got = detect_or_release(t, fifos, hung);
        EXPECT_FALSE(hung) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
    // The version reader refuses what is not a regular file.
    EXPECT_EQ(platform::pe_file_version_of_file(place / "pipes/Fabricor.exe"), std::nullopt);
}

#else
// Kept under the same name, so that on Windows the test is listed as skipped instead of being
// absent.
TEST(DetectHostile, OnlyRegularFilesOfModestSizeAreRead) {
    GTEST_SKIP() << "FIFOs are made with mkfifo, which Windows does not have";
}
#endif

TEST(DetectHostile, AdoptStoresAnAbsoluteFolder) {
    TempDir data, place;
    write_text(place / "Tool/Fabricor.exe", "x");
    const fs::path before = fs::current_path();
    fs::current_path(place.path);
    // Relative, with a redundant `./` in it: the record has to hold the full, tidied folder, since
    // a relative one would change its meaning with the current folder.
    auto rec = detect::adopt_tool(data.path, fabricor_entry(), "Tool/./Fabricor.exe", std::nullopt);
    // Put back before the first ASSERT, so that a failure cannot leave later tests in a folder
    // that is about to go.
    fs::current_path(before);
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->path, (place / "Tool").string());
    EXPECT_EQ(rec->exe, "Fabricor.exe");
#ifndef _WIN32
    // A FIFO is not a program to adopt.
    ASSERT_EQ(::mkfifo((place / "pipe.exe").c_str(), 0600), 0);
    // The FIFO does exist, but it gets the same answer as a missing file, because only regular
    // files are accepted.
    auto fifo = detect::adopt_tool(data.path, fabricor_entry(), (place / "pipe.exe").string(), std::nullopt);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "That file does not exist");
#endif
}

}  // namespace
}  // namespace gl::test
