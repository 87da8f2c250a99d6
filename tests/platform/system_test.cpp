// The system, the user and the launcher, text, randomness, thread names, file
// versions, and (Linux) the desktop's opener.
#include "detect/pe_fixture.hpp"
#include "platform/common/pe_version.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/stat.h>
#endif

namespace gl::test {
namespace {

// Each text is cut into a message and a suffix, and the two are checked apart. For code 2 the
// suffix is " (os error 2)"; what stands before it must be non-empty, hold no line break and not
// end in a space. The last code, 1073676288 in decimal, must have a message too.
TEST(PlatformSystem, ErrorTextsHaveOneShape) {
    for (int code : {2, 5, 17, 0x3fff0000}) {
        const std::string text = platform::os_error_text(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        // This has to stop the test: the length computed below is unsigned, so a text shorter than
        // the suffix would make it wrap.
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        const std::string message = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(message.empty()) << code;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_FALSE(message.ends_with(" ")) << text;
    }
    EXPECT_NE(platform::os_error_text(2), platform::os_error_text(5));
}

TEST(PlatformSystem, TheRunningProgramAndItsFolders) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(text_of(exe->filename()), std::string("test_platform") + platform::exe_suffix());
    EXPECT_TRUE(fs::is_regular_file(*exe));

    auto home = platform::home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(fs::is_directory(*home)) << text_of(*home);
#ifdef _WIN32
    // The profile folder the system reports is the one it announces to programs.
    EXPECT_TRUE(same_file(*home, u8(env_text("USERPROFILE").value()))) << text_of(*home);
#else
    EXPECT_EQ(*home, fs::path(env_text("HOME").value()));
    {
        // Without HOME the answer has to come from another source. It may differ from HOME's
        // value, so only its being a real folder is checked.
        EnvOverride no_home("HOME", std::nullopt);
        auto from_passwd = platform::home_dir();
        ASSERT_TRUE(from_passwd.has_value());
        EXPECT_TRUE(fs::is_directory(*from_passwd));
    }
#endif
}

// LOCALAPPDATA wins on both systems when it is set. None of the folders named here is created, so
// the function must answer without asking whether they exist.
TEST(PlatformSystem, DataBaseFolder) {
    TempFolder dir;
    const fs::path local = dir / "Local Äpp Data";
    {
        EnvOverride set("LOCALAPPDATA", text_of(local));
        EXPECT_EQ(platform::data_base_dir(), local);
    }
    {
        EnvOverride empty("LOCALAPPDATA", "");
        EXPECT_EQ(platform::data_base_dir(), fs::path());
    }
    // Stays unset to the end of the test, otherwise the fallbacks below would not be reached.
    EnvOverride unset("LOCALAPPDATA", std::nullopt);
#ifdef _WIN32
    // Beside the program.
    EXPECT_EQ(platform::data_base_dir(), platform::executable_path().value().parent_path());
#else
    {
        EnvOverride xdg("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(platform::data_base_dir(), fs::path("/xdg/data"));
    }
    // HOME counts only once XDG_DATA_HOME is gone, and unlike that one it is extended:
    // /home/someone becomes /home/someone/.local/share.
    EnvOverride no_xdg("XDG_DATA_HOME", std::nullopt);
    EnvOverride home("HOME", "/home/someone");
    EXPECT_EQ(platform::data_base_dir(), fs::path("/home/someone/.local/share"));
#endif
}

TEST(PlatformSystem, PathsCarryUtf8BothWays) {
    TempFolder dir;
    const std::string name = "ünï cødé ✓ 日本 🙂";
    auto p = platform::path_from_utf8(name);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(platform::path_to_utf8(*p), name);
    // A real file shows that the name also survives the file system and the listing, not just the
    // two conversions.
    write_bytes(dir.path / *p, "x");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{name});
    EXPECT_EQ(platform::path_from_utf8("bad \xff byte"), std::nullopt);
    EXPECT_EQ(platform::path_from_utf8("\xed\xa0\x80"), std::nullopt);  // an encoded surrogate
#ifdef _WIN32
    EXPECT_EQ(platform::path_to_utf8(fs::path(std::wstring(L"lone \xd800 surrogate"))), std::nullopt);
#else
    // A path here is plain bytes, so this one is a legal file name, yet the byte 0xff occurs
    // nowhere in UTF-8 and the conversion has to refuse it.
    EXPECT_EQ(platform::path_to_utf8(fs::path("lone \xff byte")), std::nullopt);
#endif
}

TEST(PlatformSystem, LowerCasing) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // Lowering is more than a letter-by-letter swap. The dotted capital İ turns into i plus a
    // combining dot (two bytes become three), and Σ becomes ς at the end of a word but σ
    // elsewhere. Invalid UTF-8 gives no result at all: 0xff is no lead byte, and a lone 0xc3 lacks
    // its second byte.
    const Case cases[] = {
        {"", ""},
        {"Fabricor Studio 2024", "fabricor studio 2024"},
        {"ÄÖÜ ÉÈ Ñ", "äöü éè ñ"},
        {"ПРИВЕТ", "привет"},
        {"İstanbul", "i\xcc\x87stanbul"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
        {"ΣΑ", "σα"},
        {"already lower ß", "already lower ß"},
        {"bad \xff", std::nullopt},
        {"\xc3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::utf8_lower(c.in), c.want) << c.in;
}

TEST(PlatformSystem, RandomBytesFillTheWholeBuffer) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(platform::random_bytes(a, sizeof a).has_value());
    ASSERT_TRUE(platform::random_bytes(b, sizeof b).has_value());
    // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equality means that
    // the buffers were not filled.
    EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
    // A buffer filled only in part keeps long runs of its zeros.
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_TRUE(platform::random_bytes(big.data(), big.size()).has_value());
    // The 1048576 bytes make 256 blocks of 4096. Random data has about 4096 / 256 = 16 zeros in a
    // block, so the limit of 100 leaves ample room for chance, while a block left unfilled has
    // 4096.
    for (size_t start = 0; start < big.size(); start += 4096) {
        auto end = big.begin() + static_cast<long>(std::min(big.size(), start + 4096));
        EXPECT_LT(std::count(big.begin() + static_cast<long>(start), end, 0), 100) << "block at " << start;
    }
    // Asking for nothing succeeds, even with a null pointer.
    EXPECT_TRUE(platform::random_bytes(nullptr, 0).has_value());
}

// Names the calling thread, so it has to run on the thread whose name is wanted.
std::string thread_name() {
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so the test program still loads where kernel32 lacks this function.
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return "(no thread names here)";
    wchar_t* name = nullptr;
    if (FAILED(get(GetCurrentThread(), &name))) return "(unreadable)";
    std::string out = text_of(fs::path(std::wstring(name)));
    // The system allocated the name and the caller must free it; `out` already holds its own copy.
    LocalFree(name);
    return out;
#else
    // Larger than the 16 bytes the call needs at least, and zeroed, so a failed read gives an
    // empty name.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

TEST(PlatformSystem, ThreadNames) {
#ifdef _WIN32
    const std::string want = "agent-call-1234567890";  // kept whole
#else
    const std::string want = "agent-call-1234";  // the system keeps 15 bytes
#endif
    std::string seen;
    // A thread of its own leaves the test runner's name alone. The join comes before `seen` is
    // read, so the two threads do not touch it at once.
    std::thread([&] {
        platform::set_thread_name("agent-call-1234567890");
        seen = thread_name();
    }).join();
    EXPECT_EQ(seen, want);
}

// Both readers of the fixed file information give the same answer on the
// same files; on Windows one of them is the system's own.
TEST(PlatformSystem, FileVersionsAgreeWithThePortableReader) {
    TempFolder dir;
    struct Case {
        std::string file;
        std::string bytes;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"pe64.exe", build_pe(PeSpec{true, true, {1, 4, 0, 212}}), "1.4.0.212"},
        {"pe32.exe", build_pe(PeSpec{false, true, {2, 10, 3, 0}}), "2.10.3.0"},
        {"icon-only.exe", build_pe(PeSpec{true, false, {1, 0, 0, 0}}), std::nullopt},
        {"bad-signature.exe", build_pe(PeSpec{true, true, {1, 0, 0, 0}, 0x12345678u}), std::nullopt},
        {"script.exe", "#!/bin/sh\necho hi\n", std::nullopt},
        {"empty.exe", "", std::nullopt},
    };
    for (const auto& c : cases) {
        write_bytes(dir / c.file, c.bytes);
        EXPECT_EQ(platform::pe_file_version_of_file(dir / c.file), c.want) << c.file;
        EXPECT_EQ(platform::file_version(dir / c.file), c.want) << c.file;
    }
    EXPECT_EQ(platform::file_version(dir / "missing.exe"), std::nullopt);
    EXPECT_EQ(platform::file_version(dir.path), std::nullopt);
}

#ifndef _WIN32
// xdg-open receives the target as its one argument, whatever it holds; one
// that finds no handler fails the call.
TEST(PlatformSystem, DesktopOpenerGetsOneArgument) {
    TempFolder dir;
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    // The script logs the argument count first, then the first argument, and exits with
    // GL_OPEN_STATUS, or 0 when that is unset.
    write_bytes(bin / "xdg-open",
                "#!/bin/sh\nprintf '%s' \"$#\" > \"$GL_OPEN_LOG.count\"\nprintf '%s' \"$1\" > \"$GL_OPEN_LOG\"\n"
                "exit \"${GL_OPEN_STATUS:-0}\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The script's folder comes first, so it is found before an installed xdg-open.
    EnvOverride path("PATH", text_of(bin) + ":" + env_text("PATH").value_or("/usr/bin:/bin"));
    EnvOverride log("GL_OPEN_LOG", text_of(dir / "opened"));
    // Spaces, quotes, `$(id)` and `;` would be split or run if the target passed through a shell
    // command line.
    const std::string targets[] = {
        "https://example.com/a b?x=1&y=$(id);z='q'",
        text_of(dir / "folder with \"quotes\" and spaces"),
        "https://example.com/ünï",
    };
    for (const auto& target : targets) {
        // Logs of the previous round would otherwise satisfy the waits below.
        fs::remove(dir / "opened");
        fs::remove(dir / "opened.count");
        auto r = platform::open_with_desktop(target);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "opened.count"); }));
        // The shell creates the file before printf fills it, so the content is polled, not just
        // the file's existence. Once it matches, the count file, written earlier, is complete.
        EXPECT_TRUE(eventually([&] { return read_bytes(dir / "opened") == target; })) << read_bytes(dir / "opened");
        EXPECT_EQ(read_bytes(dir / "opened.count"), "1");
    }
    // The script now exits with 3. The call has to wait for that exit and carry the status in its
    // error text.
    EnvOverride status("GL_OPEN_STATUS", "3");
    auto failed = platform::open_with_desktop("https://example.com/");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("status 3"), std::string::npos) << failed.error();
}
#endif

}  // namespace
}  // namespace gl::test
