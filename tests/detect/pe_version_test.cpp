#include "platform/common/pe_version.hpp"
#include "detect/pe_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

namespace gl::test {
namespace {

TEST(PeVersion, ReadsFixedFileVersion) {
    struct Case {
        const char* what;
        PeSpec spec;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"64-bit image", PeSpec{true, true, {1, 4, 0, 212}}, "1.4.0.212"},
        {"32-bit image", PeSpec{false, true, {2, 10, 3, 0}}, "2.10.3.0"},
        {"largest parts", PeSpec{true, true, {65535, 65535, 65535, 65535}}, "65535.65535.65535.65535"},
        {"no version resource", PeSpec{true, false, {1, 0, 0, 0}}, std::nullopt},
        {"bad fixed-info signature", PeSpec{true, true, {1, 0, 0, 0}, 0x12345678u}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::pe_file_version_of_bytes(build_pe(c.spec)), c.want) << c.what;
    }
}

TEST(PeVersion, NonImagesHaveNoVersion) {
    const std::string cases[] = {
        "",
        "MZ",
        "#!/bin/sh\necho hi\n",
        std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\0'),
    };
    for (const auto& bytes : cases) EXPECT_EQ(platform::pe_file_version_of_bytes(bytes), std::nullopt);
}

TEST(PeVersion, ReadsFromFile) {
    TempDir dir;
    write_text(dir / "Tool.exe", build_pe(PeSpec{true, true, {3, 1, 4, 15}}));
    write_text(dir / "plain.exe", "not an image");
    EXPECT_EQ(platform::pe_file_version_of_file(dir / "Tool.exe"), "3.1.4.15");
    EXPECT_EQ(platform::pe_file_version_of_file(dir / "plain.exe"), std::nullopt);
    EXPECT_EQ(platform::pe_file_version_of_file(dir / "missing.exe"), std::nullopt);
}

TEST(PeVersion, LoopingDirectoriesEnd) {
    std::string img = build_pe(PeSpec{});
    const size_t rsrc = 0x200;
    // The version type's subdirectory points back at the root directory.
    put32(img, rsrc + 0x14, 0x80000000u | 0);
    EXPECT_EQ(platform::pe_file_version_of_bytes(img), std::nullopt);
    // A root claiming the largest entry counts inside a tiny section: its
    // real first entry is still found, the made-up rest is not walked off the end.
    std::string huge = build_pe(PeSpec{});
    put16(huge, rsrc + 12, 0xFFFF);
    put16(huge, rsrc + 14, 0xFFFF);
    EXPECT_EQ(platform::pe_file_version_of_bytes(huge), "1.4.0.212");
    // The version type's subdirectory offset points past the section.
    std::string outside = build_pe(PeSpec{});
    put32(outside, rsrc + 0x14, 0x80000000u | 0x7FFFFFF0u);
    EXPECT_EQ(platform::pe_file_version_of_bytes(outside), std::nullopt);
    // Oversized header counts and sizes.
    std::string sizes = build_pe(PeSpec{});
    put16(sizes, 0x40 + 6, 0xFFFF);   // sections
    put16(sizes, 0x40 + 20, 0xFFFF);  // optional header size
    EXPECT_EQ(platform::pe_file_version_of_bytes(sizes), std::nullopt);
}

TEST(PeVersion, TruncatedImagesHaveNoVersion) {
    const std::string img = build_pe(PeSpec{});
    ASSERT_EQ(platform::pe_file_version_of_bytes(img), "1.4.0.212");
    for (size_t len = 0; len < img.size(); ++len)
        ASSERT_EQ(platform::pe_file_version_of_bytes(std::string_view(img).substr(0, len)), std::nullopt) << len;
}

// Random damage must never crash the reader or make it read outside the
// bytes; whatever it answers has the shape of a version.
TEST(PeVersion, SurvivesRandomDamage) {
    const std::string img = build_pe(PeSpec{});
    const std::regex shape(R"(\d{1,5}\.\d{1,5}\.\d{1,5}\.\d{1,5})");
    std::mt19937 rng(12345);
    int still_read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string m = img;
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % m.size();
            // Favour the header and resource fields over the zero padding.
            if (rng() % 2) at = (rng() % 2) ? 0x40 + rng() % 0x120 : 0x200 + rng() % (m.size() - 0x200);
            m[at] = static_cast<char>(rng() % 2 ? rng() : (rng() % 2 ? 0xFF : 0x00));
        }
        if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
        auto v = platform::pe_file_version_of_bytes(m);
        if (v) {
            ++still_read;
            ASSERT_TRUE(std::regex_match(*v, shape)) << *v;
        }
    }
    // Most single-byte damage leaves the resource readable; a reader that
    // gave up on everything would not be tested by this loop.
    EXPECT_GT(still_read, 0);
}

}  // namespace
}  // namespace gl::test

namespace gl::test {
namespace {

// Reads through a counter: what a hostile image may cost is measured in
// reads, not in time.
std::pair<std::optional<std::string>, std::size_t> version_and_reads(const std::string& img) {
    std::size_t reads = 0;
    platform::ReadAt read = [&](std::uint64_t offset, std::size_t size, std::uint8_t* out) {
        ++reads;
        if (offset > img.size() || img.size() - offset < size) return false;
        std::memcpy(out, img.data() + offset, size);
        return true;
    };
    auto v = platform::pe_file_version(read);
    return {v, reads};
}

TEST(PeVersion, HostileImagesCostLittle) {
    const size_t pe = 0x40, rsrc = 0x200;
    // More sections than any loadable image has, all of them present.
    std::string sections = build_pe(PeSpec{});
    const size_t table = pe + 24 + 112 + 16 * 8;
    std::string rs = sections.substr(rsrc);
    std::string many(table, '\0');
    many.replace(0, table, sections.substr(0, table));
    put16(many, pe + 6, 0xFFFF);
    const size_t raw = table + 0xFFFF * 40;
    many.resize(raw, '\0');
    many.replace(table, 40, sections.substr(table, 40));
    put32(many, table + 20, static_cast<std::uint32_t>(raw));
    many += rs;
    auto [v1, reads1] = version_and_reads(many);
    EXPECT_EQ(v1, std::nullopt) << "an image with 65535 sections is not a real one";
    EXPECT_LT(reads1, 100u);

    // A dense resource tree: every level lists 64 entries that all lead to
    // the same subdirectory, and no leaf holds a version block.
    std::string dense = build_pe(PeSpec{});
    std::string tree;
    auto dir = [&](size_t at, std::uint32_t id, std::uint32_t target) {
        put16(tree, at + 14, 64);
        for (std::uint32_t i = 0; i < 64; ++i) {
            put32(tree, at + 16 + i * 8, id);
            put32(tree, at + 20 + i * 8, target);
        }
    };
    dir(0x000, 16, 0x80000000u | 0x210);
    dir(0x210, 1, 0x80000000u | 0x420);
    dir(0x420, 0x409, 0x630);
    put32(tree, 0x630, 0x1000 + 0x640);  // data entry: a block of zeros
    put32(tree, 0x634, 200);
    tree.resize(0x640 + 200, '\0');
    dense.resize(rsrc);
    dense += tree;
    const size_t table2 = pe + 24 + 112 + 16 * 8;
    put32(dense, table2 + 8, static_cast<std::uint32_t>(tree.size()));
    put32(dense, table2 + 16, static_cast<std::uint32_t>(tree.size()));
    auto [v2, reads2] = version_and_reads(dense);
    EXPECT_EQ(v2, std::nullopt);
    EXPECT_LT(reads2, 5000u) << "a version resource is a handful of entries, not 64 x 64 x 64";

    // The ordinary image is still read.
    EXPECT_EQ(version_and_reads(build_pe(PeSpec{})).first, "1.4.0.212");
}

}  // namespace
}  // namespace gl::test
