#include "core/data.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

namespace gl::core {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// One row of the table: the text stored as settings.json and the value load_settings must give for
// it.
struct SettingsCase {
    const char* name;
    const char* file;  // nullptr: no file
    Settings expected;
};

// The order is updateLauncherOnStart, updateToolsOnStart, closeOnLaunch, agentServer. The JSON
// object rows that expect this value hold at least one valid setting that differs from it, so a
// half-applied file would not pass.
const Settings kDefaults{true, true, false, false};

// Falling back is all or nothing: the row without closeOnLaunch carries two valid false values and
// still expects kDefaults. Only agentServer may be absent, and then it reads as false, but a null
// there spoils the whole file. Repeats matter for known names alone: two theme keys pass, while
// two equal closeOnLaunch keys do not.
TEST(Settings, ReadingTable) {
    const SettingsCase cases[] = {
        {"missing file", nullptr, kDefaults},
        {"agentServer may be absent",
         R"({"updateLauncherOnStart": false, "updateToolsOnStart": true, "closeOnLaunch": true})",
         {false, true, true, false}},
        {"all four", R"({"updateLauncherOnStart":false,"updateToolsOnStart":false,"closeOnLaunch":true,"agentServer":true})",
         {false, false, true, true}},
        {"required key missing gives all defaults",
         R"({"updateLauncherOnStart": false, "updateToolsOnStart": false, "agentServer": true})", kDefaults},
        {"unknown key skipped",
         R"({"theme":"dark","updateLauncherOnStart":false,"updateToolsOnStart":true,"closeOnLaunch":false})",
         {false, true, false, false}},
        {"duplicated unknown key still fine",
         R"({"theme":1,"theme":2,"updateLauncherOnStart":false,"updateToolsOnStart":true,"closeOnLaunch":false})",
         {false, true, false, false}},
        {"duplicate known key", R"({"updateLauncherOnStart":false,"updateToolsOnStart":false,"closeOnLaunch":true,"closeOnLaunch":true})",
         kDefaults},
        {"wrong type", R"({"updateLauncherOnStart":"no","updateToolsOnStart":false,"closeOnLaunch":true})", kDefaults},
        {"agentServer wrong type", R"({"updateLauncherOnStart":false,"updateToolsOnStart":false,"closeOnLaunch":true,"agentServer":null})",
         kDefaults},
        {"white space around is fine", "\n  {\"updateLauncherOnStart\":false,\"updateToolsOnStart\":false,\"closeOnLaunch\":false}  \n",
         {false, false, false, false}},
        {"trailing text", R"({"updateLauncherOnStart":false,"updateToolsOnStart":false,"closeOnLaunch":false} x)", kDefaults},
        {"not an object", "[true,true,false]", kDefaults},
        {"not JSON", "updateLauncherOnStart=false", kDefaults},
        {"not UTF-8", "{\"updateLauncherOnStart\":false,\"updateToolsOnStart\":false,\"closeOnLaunch\":false,\"x\":\"\xff\"}",
         kDefaults},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The null row writes nothing, so load_settings meets an empty folder. A new folder for
        // each row keeps that true wherever the row stands.
        if (c.file) write_text(dir / "settings.json", c.file);
        EXPECT_EQ(load_settings(dir.path), c.expected) << c.name;
    }
}

// Each value sits under an unknown key beside three valid settings. An accepted value must simply
// be skipped, while a refused one costs the whole file. The argument is 1 where the value is
// wrapped in one object, as here, and 0 in the parser test that uses it bare.
TEST(Settings, HostileJsonReadsAsDefaultsOrNormally) {
    for (const auto& c : test::hostile_json_values(1)) {
        TempDir dir;
        write_text(dir / "settings.json",
                   R"({"updateLauncherOnStart":false,"updateToolsOnStart":false,"closeOnLaunch":true,"junk":)" +
                       c.value + "}");
        // The two outcomes differ in three of the four fields, so one cannot pass for the other.
        const Settings read_back = c.accepted ? Settings{false, false, true, false} : kDefaults;
        EXPECT_EQ(load_settings(dir.path), read_back) << c.name;
    }
}

// A plain open of a FIFO for reading waits for a writer, and none ever comes here. A loader that
// opened it that way would hang this test instead of failing it.
TEST(Settings, FifoInPlaceOfTheFileReadsAsDefaultsWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    EXPECT_EQ(load_settings(dir.path), kDefaults);
}

TEST(Settings, WritesTheFourKeysIndentedWithoutFinalLineBreak) {
    TempDir dir;
    // The old file holds an unknown key and other values. The exact comparison below shows that a
    // write replaces the whole text and does not merge into it, so theme is gone afterwards.
    write_text(dir / "settings.json", R"({"theme":"dark","updateLauncherOnStart":true,"updateToolsOnStart":true,"closeOnLaunch":false})");
    ASSERT_TRUE(write_settings(dir.path, Settings{false, true, true, false}));
    EXPECT_EQ(read_text(dir / "settings.json"),
              "{\n  \"updateLauncherOnStart\": false,\n  \"updateToolsOnStart\": true,\n  \"closeOnLaunch\": true,\n"
              "  \"agentServer\": false\n}");
    // Nothing but the file itself is left in the folder (the temporary file was renamed).
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Settings, EachRowWritesAndReadsBackItsOwnMember) {
    const Json defaults = settings_to_json(kDefaults);
    for (const auto& field : kSettingFields) {
        Settings changed = kDefaults;
        changed.*field.member = !(kDefaults.*field.member);
        const Json written = settings_to_json(changed);
        ASSERT_EQ(written.size(), std::size(kSettingFields)) << field.key;
        for (const auto& [key, value] : written.items())
            EXPECT_EQ(value, key == field.key ? !defaults[key].get<bool>() : defaults[key].get<bool>())
                << field.key << ": " << key;
        TempDir dir;
        ASSERT_TRUE(write_settings(dir.path, changed));
        EXPECT_EQ(load_settings(dir.path), changed) << field.key;
    }
}

TEST(Settings, AFileWithoutARowsKeyLoadsOnlyWhenTheRowIsOptional) {
    Settings all_flipped;
    for (const auto& field : kSettingFields) all_flipped.*field.member = !(kDefaults.*field.member);
    for (const auto& field : kSettingFields) {
        Json file = settings_to_json(all_flipped);
        file.erase(field.key);
        Settings expected = kDefaults;
        if (!field.required) {
            expected = all_flipped;
            expected.*field.member = kDefaults.*field.member;
        }
        TempDir dir;
        write_text(dir / "settings.json", dump_compact(file));
        EXPECT_EQ(load_settings(dir.path), expected) << field.key;
    }
}

TEST(Settings, WriteFailureReportsTheSystemError) {
    TempDir dir;
    // The writer does not create its folder, so the missing one surfaces as ENOENT, which is
    // number 2. Only that part of the message is compared.
    auto r = write_settings(dir / "no-such-folder", Settings{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

// An installed tool whose executable exists under `root`.
InstalledTool tool_in(const fs::path& root, const std::string& id) {
    // No folder is made beforehand, so write_text has to create root/id as well as the file.
    write_text(root / id / "run.bin", "x");
    // The order is id, version, path, exe, installedAt, sizeOnDisk, args, external, with exe
    // relative to path. Registry.ReadingTable searches for 1700000000 as text, so a change here
    // must be made there too.
    return InstalledTool{id, "1.0.0", (root / id).string(), "run.bin", 1700000000, 42, {"--a"}, false};
}

// Gives the record without spaces or line breaks. The table below relies on that when it cuts one
// field out by its exact length.
std::string record_json(const InstalledTool& t) {
    return dump_compact(installed_to_json(t));
}

// One malformed record empties the whole registry, even beside a good one, while a well-formed
// record whose executable is gone is dropped alone. The first row stores beta before alpha and
// expects alpha first, because the loaded tools are walked in id order.
TEST(Registry, ReadingTable) {
    TempDir dir;
    InstalledTool a = tool_in(dir.path, "alpha");
    InstalledTool b = tool_in(dir.path, "beta");
    const std::string ra = record_json(a);
    const std::string rb = record_json(b);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> ids;
    };
    std::string no_installed_at = ra;
    // Removes the key, its number and the comma after it, 25 characters in all, which leaves valid
    // JSON with one required field fewer. This works only while installedAt is not the last field
    // of the record.
    no_installed_at.replace(no_installed_at.find("\"installedAt\""), std::string("\"installedAt\":1700000000,").size(), "");
    // Leaves out sizeOnDisk, args and external. It points at beta's real folder, as the record
    // would otherwise be dropped for its missing executable. The path is pasted in unescaped, so
    // it must hold no quote or backslash.
    std::string minimal = R"({"id":"beta","version":"2","path":")" + b.path + R"(","exe":"run.bin","installedAt":5})";
    const Case cases[] = {
        {"two records in id order", R"({"tools":{"beta":)" + rb + R"(,"alpha":)" + ra + "}}", {"alpha", "beta"}},
        {"missing tools key", R"({"other":1})", {}},
        {"optional keys default", R"({"tools":{"beta":)" + minimal + "}}", {"beta"}},
        {"one record without installedAt empties all", R"({"tools":{"alpha":)" + no_installed_at + R"(,"beta":)" + rb + "}}", {}},
        {"negative installedAt", R"({"tools":{"beta":{"id":"beta","version":"2","path":"/x","exe":"y","installedAt":-1}}})", {}},
        {"args not strings", R"({"tools":{"beta":{"id":"beta","version":"2","path":"/x","exe":"y","installedAt":1,"args":[1]}}})", {}},
        {"duplicate field in a record", R"({"tools":{"beta":{"id":"beta","id":"beta","version":"2","path":")" + b.path + R"(","exe":"run.bin","installedAt":5}}})", {}},
        {"truncated file", R"({"tools":{"beta":)" + rb.substr(0, 20), {}},
        {"record whose exe is gone is dropped",
         R"({"tools":{"alpha":)" + ra + R"(,"gone":{"id":"gone","version":"1","path":"/nonexistent/gone","exe":"g","installedAt":1}}})",
         {"alpha"}},
    };
    for (const auto& c : cases) {
        // Each row overwrites the previous file in the same folder, because the alpha and beta
        // executables made above have to stay in place.
        write_text(dir / "installed.json", c.file);
        std::vector<std::string> ids;
        for (const auto& [id, rec] : load_registry(dir.path).tools) ids.push_back(id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The loop compares ids only, so the short record is loaded once more to see what the absent
    // fields are filled with.
    write_text(dir / "installed.json", R"({"tools":{"beta":)" + minimal + "}}");
    // With at, a dropped record throws and fails the test, where operator[] would quietly make an
    // empty one that passes the checks below.
    InstalledTool read = load_registry(dir.path).tools.at("beta");
    EXPECT_EQ(read.sizeOnDisk, 0u);
    EXPECT_TRUE(read.args.empty());
    EXPECT_FALSE(read.external);
}

TEST(Registry, HostileJsonReadsAsEmptyOrNormally) {
    TempDir dir;
    InstalledTool a = tool_in(dir.path, "alpha");
    for (const auto& c : test::hostile_json_values(1)) {
        write_text(dir / "installed.json", R"({"tools":{"alpha":)" + record_json(a) + R"(},"junk":)" + c.value + "}");
        // The alpha record is good in every case, so a count of 0 can only come from the junk
        // value making the whole file unusable.
        EXPECT_EQ(load_registry(dir.path).tools.size(), c.accepted ? 1u : 0u) << c.name;
    }
}

// Pins the file format byte for byte: tools sorted by id although liverant is inserted first,
// fields in a fixed order, é written as it is and not as an escape, and empty args as []. The text
// is read directly because load_registry would drop both records, whose folders do not exist.
TEST(Registry, WrittenBytesExactly) {
    TempDir dir;
    Registry reg;
    reg.tools["liverant"] = InstalledTool{"liverant", "1.2.0", "/d/tools/liverant", "Liverant", 7, 0, {}, false};
    reg.tools["fabricor"] = InstalledTool{"fabricor", "3.0.1", "/d/tools/fabricor", "bin/Fabricor", 1700000000, 1234,
                                          {"--x", "é"}, true};
    ASSERT_TRUE(write_registry(dir.path, reg));
    EXPECT_EQ(read_text(dir / "installed.json"),
              "{\n  \"tools\": {\n    \"fabricor\": {\n      \"id\": \"fabricor\",\n      \"version\": \"3.0.1\",\n"
              "      \"path\": \"/d/tools/fabricor\",\n      \"exe\": \"bin/Fabricor\",\n      \"installedAt\": 1700000000,\n"
              "      \"sizeOnDisk\": 1234,\n      \"args\": [\n        \"--x\",\n        \"é\"\n      ],\n"
              "      \"external\": true\n    },\n    \"liverant\": {\n      \"id\": \"liverant\",\n      \"version\": \"1.2.0\",\n"
              "      \"path\": \"/d/tools/liverant\",\n      \"exe\": \"Liverant\",\n      \"installedAt\": 7,\n"
              "      \"sizeOnDisk\": 0,\n      \"args\": [],\n      \"external\": false\n    }\n  }\n}");
    // An empty registry still writes the tools key, and nothing of the longer earlier text may
    // remain.
    ASSERT_TRUE(write_registry(dir.path, Registry{}));
    EXPECT_EQ(read_text(dir / "installed.json"), "{\n  \"tools\": {}\n}");
}

// A record whose executable cannot be found is left out of what the library
// shows, and no write drops it: its folder may only be aside for a moment.
TEST(Registry, HiddenRecordOutlivesEveryWriteButItsOwnRemoval) {
    TempDir dir;
    InstalledTool a = tool_in(dir.path, "alpha");
    InstalledTool b = tool_in(dir.path, "beta");
    ASSERT_TRUE(put_installed(dir.path, a));
    ASSERT_TRUE(put_installed(dir.path, b));
    fs::rename(dir / "beta", dir / "beta.aside");
    const auto shown = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, rec] : load_registry(dir.path).tools) ids.push_back(id);
        return ids;
    };
    EXPECT_EQ(shown(), std::vector<std::string>{"alpha"});
    ASSERT_TRUE(remove_installed(dir.path, "nothing-like-this"));
    ASSERT_TRUE(put_installed(dir.path, tool_in(dir.path, "gamma")));
    ASSERT_TRUE(remove_installed(dir.path, "gamma"));
    EXPECT_EQ(load_registry_as_written(dir.path).tools.at("beta"), b);
    // Back in place, it shows again as it was.
    fs::rename(dir / "beta.aside", dir / "beta");
    EXPECT_EQ(shown(), (std::vector<std::string>{"alpha", "beta"}));
    // Its own removal is the one write that drops it.
    fs::remove_all(dir / "beta");
    ASSERT_TRUE(remove_installed(dir.path, "beta"));
    EXPECT_FALSE(load_registry_as_written(dir.path).tools.contains("beta"));
    EXPECT_EQ(load_registry_as_written(dir.path).tools.at("alpha"), a);
}

// Loading gives an empty registry without a word, so each writer has to refuse by itself.
// Otherwise that empty view would replace a registry that merely could not be read.
TEST(Registry, UnreadableFileIsNeverWrittenOver) {
    // Tests run as root, where permissions do not stop a read: a FIFO and a
    // folder in place of the file stand for any file that cannot be read.
    struct Case {
        const char* name;
        // Returns void because ASSERT_EQ requires it in the function it is used in. A failed
        // assertion there leaves only the lambda, not the test.
        void (*make)(const fs::path& file);
        const char* reason;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "is not a regular file"},
        {"folder", [](const fs::path& f) { fs::create_directory(f); }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir / "installed.json";
        c.make(file);
        EXPECT_TRUE(load_registry(dir.path).tools.empty()) << c.name;
        auto problem = registry_write_problem(dir.path);
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
        // All three results are computed before the first is checked, and each must carry the text
        // that registry_write_problem gave. tool_in only adds a beta folder beside the file under
        // test.
        for (auto r : {put_installed(dir.path, tool_in(dir.path, "beta")), remove_installed(dir.path, "beta"),
                       write_registry(dir.path, Registry{})}) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *problem);
        }
        // Looks at the entry itself without opening it, so the FIFO cannot block the check.
        auto st = fs::symlink_status(file);
        EXPECT_NE(st.type(), fs::file_type::regular) << c.name << ": the unreadable file was replaced";
    }
}

// Unlike a file that cannot be read, a malformed one does not stop a write. Its bytes are kept
// under another name, so nothing is lost when the new registry starts from empty.
TEST(Registry, MalformedFileIsSetAsideBeforeBeingReplaced) {
    TempDir dir;
    // This is valid JSON, but the record lacks path, exe and installedAt, so it fails as a
    // registry and not as JSON.
    const std::string broken = R"({"tools":{"alpha":{"id":"alpha","version":"1"}}})";
    write_text(dir / "installed.json", broken);
    EXPECT_TRUE(load_registry(dir.path).tools.empty());
    ASSERT_TRUE(put_installed(dir.path, tool_in(dir.path, "beta")));
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir.path)) {
        if (e.path().filename().string().starts_with("installed.json.unreadable-")) {
            ++aside;
            EXPECT_EQ(read_text(e.path()), broken);
        }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_registry(dir.path).tools.count("beta"), 1u);
    // A good file is simply replaced: nothing more is set aside.
    ASSERT_TRUE(put_installed(dir.path, tool_in(dir.path, "gamma")));
    // The count starts again from zero. It must come to 1 once more, which is the file left by the
    // first put.
    aside = 0;
    for (auto& e : fs::directory_iterator(dir.path))
        aside += e.path().filename().string().starts_with("installed.json.unreadable-");
    EXPECT_EQ(aside, 1);
}

// A put changes one record of a file that holds them all, so two threads starting from the same
// state could each write back a file without the other's tool. With 16 puts and one removal at
// once, exactly the 16 must remain.
TEST(Registry, ConcurrentPutsAndRemovesLoseNothing) {
    TempDir dir;
    std::vector<InstalledTool> tools;
    for (int i = 0; i < 16; ++i) tools.push_back(tool_in(dir.path, "tool" + std::to_string(i)));
    // Stored before any thread starts, so that the removal has a record to take out.
    ASSERT_TRUE(put_installed(dir.path, tool_in(dir.path, "doomed")));
    std::vector<std::thread> threads;
    for (const auto& t : tools) threads.emplace_back([&, t] { ASSERT_TRUE(put_installed(dir.path, t)); });
    threads.emplace_back([&] { ASSERT_TRUE(remove_installed(dir.path, "doomed")); });
    // Joining also has to come before the vector is destroyed, since destroying a joinable
    // std::thread ends the process.
    for (auto& th : threads) th.join();
    auto reg = load_registry(dir.path);
    EXPECT_EQ(reg.tools.size(), tools.size());
    EXPECT_EQ(reg.tools.count("doomed"), 0u);
}

// One writer of WritersInSeveralProcessesLoseNothing, in a process of its own
// (this test binary started again): puts its records one by one.
TEST(Registry, WriterProcess) {
    auto given = env_var("GL_TEST_REGISTRY_WRITER");
    if (!given) GTEST_SKIP() << "started by Registry.WritersInSeveralProcessesLoseNothing";
    const auto at = given->find(':');
    const fs::path data = given->substr(at + 1);
    const std::string prefix = given->substr(0, at);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(put_installed(data, tool_in(data, prefix + std::to_string(i))));
    ASSERT_TRUE(remove_installed(data, prefix + "0"));
}

// Launchers that share a data folder write the registry at the same moments:
// each read-modify-write waits for the others', so no record goes missing.
TEST(Registry, WritersInSeveralProcessesLoseNothing) {
    TempDir dir;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=Registry.WriterProcess";
    std::vector<pid_t> writers;
    const std::vector<std::string> prefixes = {"p", "q", "r", "s"};
    for (const auto& prefix : prefixes) {
        const std::string env = "GL_TEST_REGISTRY_WRITER=" + prefix + ":" + dir.path.string();
        std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        std::vector<char*> envp{const_cast<char*>(env.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    const Registry reg = load_registry_as_written(dir.path);
    for (const auto& prefix : prefixes) {
        EXPECT_FALSE(reg.tools.contains(prefix + "0"));
        for (int i = 1; i < 40; ++i) EXPECT_TRUE(reg.tools.contains(prefix + std::to_string(i))) << prefix << i;
    }
    EXPECT_EQ(reg.tools.size(), prefixes.size() * 39);
}

// GEARLOFT_DATA_DIR comes first and is used as it stands. After it come LOCALAPPDATA,
// XDG_DATA_HOME and .local/share under HOME, each with Gearloft appended. An empty
// GEARLOFT_DATA_DIR counts as not set.
TEST(DataPaths, EnvironmentRules) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> data_dir, local, xdg, home;
        fs::path expected;
    };
    const std::string d = dir.path.string();
    const Case cases[] = {
        {"data dir used as is", d + "/x", d + "/local", std::nullopt, d + "/home", dir / "x"},
        {"empty data dir ignored", "", d + "/local", std::nullopt, d + "/home", dir / "local" / "Gearloft"},
        {"LOCALAPPDATA whatever its value", std::nullopt, d + "/local", d + "/xdg", d + "/home", dir / "local" / "Gearloft"},
        {"XDG data home", std::nullopt, std::nullopt, d + "/xdg", d + "/home", dir / "xdg" / "Gearloft"},
        {"home", std::nullopt, std::nullopt, std::nullopt, d + "/home", dir / "home" / ".local" / "share" / "Gearloft"},
    };
    for (const auto& c : cases) {
        // All four variables are set or cleared for each row, since a value inherited from the
        // machine running the tests could otherwise win.
        ScopedEnv e1("GEARLOFT_DATA_DIR", c.data_dir), e2("LOCALAPPDATA", c.local), e3("XDG_DATA_HOME", c.xdg),
            e4("HOME", c.home);
        DataPaths p = resolve_data_paths();
        EXPECT_EQ(p.data, c.expected) << c.name;
        EXPECT_EQ(p.tools, c.expected / "tools") << c.name;
        EXPECT_EQ(p.cache, c.expected / "cache") << c.name;
        EXPECT_EQ(p.downloads, c.expected / "cache" / "downloads") << c.name;
        // Resolving also creates the folders; nothing else in this test makes them.
        EXPECT_TRUE(fs::is_directory(p.tools)) << c.name;
        EXPECT_TRUE(fs::is_directory(p.downloads)) << c.name;
    }
}

}  // namespace
}  // namespace gl::core
