// /screenshot with a synthetic window: the width rules, nearest-neighbour
// scaling, and a PNG that zlib and the PNG chunk layout accept.
#include "harness.hpp"

#include "agent/capture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

// Base64 is read back with a decoder other than the code under test's
// encoder: OpenSSL's on Linux, CryptoAPI's on Windows.
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace gl::test {
namespace {

// A w x h window whose pixel (x, y) is red = x, green = y, blue = 7.
core::WindowImage gradient(std::uint32_t w, std::uint32_t h) {
    core::WindowImage img;
    img.width = w;
    img.height = h;
    img.stride = w * 4 + 8;  // rows padded, as drawing surfaces do
    img.pixels.assign(img.stride * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[y * img.stride + x * 4];
            p[0] = 7;
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x);
            p[3] = 255;
        }
    return img;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    // The step through unsigned char matters where char is signed: 0x89 would otherwise widen to
    // 0xFFFFFF89 and put ones into the higher bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct Png {
    std::uint32_t width = 0, height = 0;
    std::string pixels;  // rgb rows without filter bytes
};

// Checks the layout (signature, IHDR, one IDAT, IEND, each CRC) and inflates.
Png read_png(const std::string& bytes) {
    Png png;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t at = 8;
    std::vector<std::string> types;
    std::string idat;
    // A chunk is length, type, data and CRC, so 12 bytes plus the data. A shorter tail ends the
    // loop and then fails the comparison of `at` with the size.
    while (at + 12 <= bytes.size()) {
        std::uint32_t len = be32(bytes, at);
        std::string type = bytes.substr(at + 4, 4);
        std::string data = bytes.substr(at + 8, len);
        // The CRC covers the type and the data but not the length field, hence the start at +4 and
        // the count of len + 4.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), len + 4);
        EXPECT_EQ(be32(bytes, at + 8 + len), crc) << type;
        types.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(len, 13u);
            png.width = be32(data, 0);
            png.height = be32(data, 4);
            // The explicit 5 is needed because the literal holds zero bytes. It demands 8 bits per
            // channel and RGB without alpha, which is why rows are counted as width * 3 below.
            EXPECT_EQ(data.substr(8), std::string("\x08\x02\x00\x00\x00", 5));
        }
        if (type == "IDAT") idat = data;
        at += 12 + len;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // One filter byte leads each row: 40 x 20 gives (120 + 1) * 20 = 2420 bytes. uncompress reads
    // the capacity from `size` and stores the produced length there, so the check after it catches
    // a stream that is too short.
    std::string raw((png.width * 3 + 1) * png.height, '\0');
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                         idat.size()),
              Z_OK);
    EXPECT_EQ(size, raw.size());
    for (std::uint32_t y = 0; y < png.height; ++y) {
        EXPECT_EQ(raw[y * (png.width * 3 + 1)], 0);
        png.pixels += raw.substr(y * (png.width * 3 + 1) + 1, png.width * 3);
    }
    return png;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
#ifdef _WIN32
    DWORD size = static_cast<DWORD>(out.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
        return "(not Base64)";
    out.resize(size);
#else
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and taking off the
    // two = signs leaves the one real byte.
    out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
#endif
    return out;
}

TEST(AgentCapture, WidthLimitAndOutputSize) {
    struct Limit {
        std::optional<std::string> param;
        std::uint32_t want;
    };
    // Text that is not a usable number falls back to 1600, while a readable number is clamped to
    // 16..8192. The 20-digit value does not fit 64 bits and counts as unreadable, so it gives 1600
    // where 100000 gives 8192.
    const Limit limits[] = {{std::nullopt, 1600}, {"", 1600},     {"abc", 1600},    {"-5", 1600},
                            {"5", 16},            {"16", 16},     {"17", 17},       {"+800", 800},
                            {"8192", 8192},       {"8193", 8192}, {"100000", 8192}, {"99999999999999999999", 1600}};
    for (const auto& l : limits) EXPECT_EQ(agent::capture_width_limit(l.param), l.want) << l.param.value_or("-");
    struct Size {
        std::uint32_t w, h, m, W, H;
    };
    // 30 x 45 at 16 gives 45 * 16 / 30 = 24. 1000 x 1 at 16 gives 0.016, which would round to 0
    // and is raised to 1.
    const Size sizes[] = {
        {1000, 500, 1600, 1000, 500},  // never enlarged
        {1000, 500, 1000, 1000, 500},  {1000, 500, 100, 100, 50}, {1000, 1, 16, 16, 1},  // at least 1 high
        {30, 45, 16, 16, 24},          {1000, 3, 500, 500, 2},    // 1.5 rounds away from zero
        {10, 10, 5, 10, 10},           // the limit is never below 16
    };
    for (const auto& s : sizes) {
        auto [W, H] = agent::scaled_size(s.w, s.h, s.m);
        EXPECT_EQ(W, s.W) << s.w << "x" << s.h << " to " << s.m;
        EXPECT_EQ(H, s.H) << s.w << "x" << s.h << " to " << s.m;
    }
}

TEST(AgentCapture, ScreenshotEndpoint) {
    agent::ServerOptions o;
    o.capture = [] { return std::expected<core::WindowImage, std::string>(gradient(40, 20)); };
    RunningServer rs(o);

    auto shot = [&](const std::string& query) {
        auto r = rs.get("/screenshot" + query);
        EXPECT_EQ(r.status, 200) << query << r.body;
        auto j = core::parse_json(r.body);
        EXPECT_TRUE(j && j->is_object()) << r.body;
        std::vector<std::string> keys;
        for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"mimeType", "data", "width", "height"}));
        EXPECT_EQ((*j)["mimeType"], "image/png");
        Png png = read_png(unbase64((*j)["data"].get<std::string>()));
        EXPECT_EQ((*j)["width"], png.width);
        EXPECT_EQ((*j)["height"], png.height);
        return png;
    };
    // Narrower than the limit: its own size, every pixel as drawn.
    Png full = shot("");
    ASSERT_EQ(full.width, 40u);
    ASSERT_EQ(full.height, 20u);
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) {
            const char* p = full.pixels.data() + (y * 40 + x) * 3;
            ASSERT_EQ(p[0], char(x));
            ASSERT_EQ(p[1], char(y));
            ASSERT_EQ(p[2], char(7));
        }
    EXPECT_EQ(shot("?target=window").pixels, full.pixels);
    EXPECT_EQ(shot("?maxWidth=100000").width, 40u);
    // Scaled down: nearest neighbour, column x from x*w/W, row y from y*h/H.
    Png small = shot("?maxWidth=5");
    ASSERT_EQ(small.width, 16u);
    ASSERT_EQ(small.height, 8u);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) {
            const char* p = small.pixels.data() + (y * 16 + x) * 3;
            ASSERT_EQ(p[0], char(x * 40 / 16));
            ASSERT_EQ(p[1], char(y * 20 / 8));
        }

    auto page = rs.get("/screenshot?target=page");
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body,
              R"({"ok":false,"error":{"code":"not_found","message":"This tool has no page to capture.","retryable":false}})");
}

TEST(AgentCapture, WithoutWindowAndWhenDrawingFails) {
    RunningServer none;
    auto r = none.get("/screenshot");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body,
              R"({"ok":false,"error":{"code":"not_found","message":"This tool does not implement screenshots.","retryable":false}})");

    agent::ServerOptions o;
    o.capture = [] { return std::expected<core::WindowImage, std::string>(std::unexpected("Linux refused to draw the window.")); };
    RunningServer failing(o);
    r = failing.get("/screenshot");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              R"({"ok":false,"error":{"code":"tool_failed","message":"Linux refused to draw the window.","retryable":false}})");

    agent::ServerOptions empty;
    empty.capture = [] { return std::expected<core::WindowImage, std::string>(core::WindowImage{}); };
    RunningServer blank(empty);
    r = blank.get("/screenshot");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("The launcher window has no visible area."), std::string::npos) << r.body;
}

}  // namespace
}  // namespace gl::test
