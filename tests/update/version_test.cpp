/*
 * Checks how versions are compared and how an update manifest is turned into an offer. The tables
 * call update::is_newer directly, then update::offer_from_manifest, whose offer is read both field
 * by field and through update::offer_json. The manifest tests take "0.4.4" as the installed
 * version and look at "linux-x86_64", so a case changes only the manifest text. A result has two
 * layers: an error for a manifest that cannot be used, and an empty optional for a readable one
 * with nothing to offer.
 */
#include "update/updater.hpp"
#include "update/version.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

// The rule is a strict "newer than", so two versions that count as equal answer false in both
// directions, as "1.0" and "1" do. Pieces compare as numbers and not as text: "1.10" beats "1.9"
// because 10 is greater than 9.
TEST(VersionRuleTest, ComparesNumericallyPieceByPiece) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // A piece that is missing or has no leading digits counts as 0, which makes "v2" lose to "1"
    // and "" equal to "0.0". The two twenty-digit pieces lie above the range of a 64-bit integer,
    // so a comparison that converts them to one would fail here; leading zeros must not make a
    // piece larger either.
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"1.0", "1", false},
        {"1", "1.0", false},
        {"1.0.0-beta", "1.0.0", false},
        {"1.0.0", "1.0.0-beta", false},
        {"2.0", "2.0.0", false},
        {"2.0.1", "2.0", true},
        {"v2", "0", false},
        {"1", "v2", true},
        {"", "0.0", false},
        {"0.0.1", "", true},
        {"0.4.5", "0.4.4", true},
        {"0.4.4", "0.4.4", false},
        {"0.4.3", "0.4.4", false},
        {"1.2+7", "1.2+6", true},
        {"1.2-rc2", "1.2-rc1", false},  // "rc2" has no leading digits
        {" 3.1", "3.0", true},          // leading blanks are skipped
        {"3.01", "3.1", false},
        {"3.5abc", "3.4", true},
        {"1.18446744073709551617", "1.18446744073709551616", true},
        {"1.00000000000000000000000002", "1.2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST(ManifestTest, OffersOnlyANewerVersionForThisPlatform) {
    const std::string target = "linux-x86_64";
    // Both arguments are pasted in unescaped, so `platforms` has to be valid JSON and `version`
    // must hold no quotes.
    auto manifest = [&](const std::string& version, const std::string& platforms) {
        return R"({"version":")" + version + R"(","notes":"Faster start","pub_date":"2025-03-01T10:00:00Z",)" +
               R"("platforms":)" + platforms + "}";
    };
    const std::string ours = R"({"linux-x86_64":{"url":"http://h/download/g","signature":"c2ln"}})";
    struct Case {
        const char* name;
        std::string body;
        bool offered;
    };
    // The suffix case gives no offer because "0.4.4-hotfix" compares equal to 0.4.4. A newer
    // version without an entry for the target is an empty answer and not an error.
    const std::vector<Case> cases = {
        {"newer", manifest("0.5.0", ours), true},
        {"same version", manifest("0.4.4", ours), false},
        {"older", manifest("0.4.3", ours), false},
        {"same with suffix", manifest("0.4.4-hotfix", ours), false},
        {"newer, other platform only",
         manifest("0.5.0", R"({"windows-x86_64":{"url":"http://h/g.exe","signature":"c2ln"}})"), false},
        {"newer, no platforms listed", manifest("0.5.0", "{}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = update::offer_from_manifest(c.body, "0.4.4", target);
        ASSERT_TRUE(r) << r.error();
        // This has to be an ASSERT: the double dereference below needs an offer to be present.
        ASSERT_EQ(r->has_value(), c.offered);
        if (!c.offered) continue;
        const auto& offer = **r;
        EXPECT_EQ(offer.version, "0.5.0");
        EXPECT_EQ(offer.notes, "Faster start");
        EXPECT_EQ(offer.date, "2025-03-01T10:00:00Z");
        EXPECT_EQ(offer.url, "http://h/download/g");
        EXPECT_EQ(offer.signature, "c2ln");
        EXPECT_EQ(update::offer_json(offer),
                  Json::parse(R"({"version":"0.5.0","notes":"Faster start","date":"2025-03-01T10:00:00Z"})"));
    }
}

TEST(ManifestTest, NotesAndDateAreOptional) {
    auto r = update::offer_from_manifest(
        R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/g","signature":"c2ln"}}})", "0.4.4",
        "linux-x86_64");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(update::offer_json(**r), Json::parse(R"({"version":"1.0.0","notes":"","date":null})"));
}

// The error is matched as a substring, so the wording around the reason may change but the reason
// itself may not. Text that is empty, cut off or an array shares one reason, and a "platforms" of
// the wrong type is reported like a missing one.
TEST(ManifestTest, MalformedManifestsFailWithAReason) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"version":"1.0",)", "not a JSON object"},
        {R"({"platforms":{}})", "has no version"},
        {R"({"version":5,"platforms":{}})", "version is not text"},
        {R"({"version":"1.0","notes":["x"],"platforms":{}})", "notes is not text"},
        {R"({"version":"1.0"})", "has no platforms"},
        {R"({"version":"1.0","platforms":[]})", "has no platforms"},
        {R"({"version":"1.0","platforms":{"linux-x86_64":"http://h/g"}})", "is not an object"},
        {R"({"version":"1.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", "has no url"},
        {R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"http://h/g"}}})", "has no signature"},
    };
    for (const auto& c : cases) {
        auto r = update::offer_from_manifest(c.body, "0.4.4", "linux-x86_64");
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body << " -> " << r.error();
    }
}

// The value sits under "junk", a key the offer does not need. An accepted value must therefore
// leave the offer intact, and a refused one must be refused for its nesting depth and for no other
// reason.
TEST(ManifestRuleTest, HostileJsonIsRefusedOrReadWithoutCrashing) {
    for (const auto& c : hostile_json_values(1)) {
        auto r = update::offer_from_manifest(R"({"version":"0.5.0","junk":)" + c.value +
                                                 R"(,"platforms":{"linux-x86_64":{"url":"http://h/g","signature":"c2ln"}}})",
                                             "0.4.4", "linux-x86_64");
        ASSERT_EQ(r.has_value(), c.accepted) << c.name;
        if (r) {
            EXPECT_TRUE(r->has_value()) << c.name;
        }
        else EXPECT_NE(r.error().find("nests deeper than 64 levels"), std::string::npos) << c.name << ": " << r.error();
    }
}

}  // namespace
}  // namespace gl::test
