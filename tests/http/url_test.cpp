// The URL reader that the redirect checks, the access key's origin and both
// transports share: references resolved as RFC 3986 section 5.4 resolves
// them, and addresses built to mislead refused or read the one safe way.
#include "http/http.hpp"
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace gl::http {
namespace {

// Feeds tables of addresses to the URL reader and compares the results character by character,
// both the addresses written back and the error messages. Parsing and resolving give either an
// address or a text with the reason, so each test first checks which of the two it got before
// reading it. Finding an origin and encoding an address report no reason: the first gives an empty
// optional for what it cannot use, the second gives its input back. A change to the wording of an
// error or to the way an address is written therefore shows up here.
TEST(UrlResolve, FollowsTheExamplesOfRfc3986) {
    auto base = parse_url("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.has_value()) << base.error();
    // Section 5.4.1 and 5.4.2; an empty path with a host is written "/"
    // ("//g" gives "http://g/").
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        // Beyond the examples: what redirects of a channel look like.
        {"https://Files.Example:443/x/../pkg.zip", "https://files.example/pkg.zip"},
        {"//cdn.example:8443/p", "http://cdn.example:8443/p"},
        {"/files/a b.zip", "http://a/files/a%20b.zip"},
    };
    for (const auto& [reference, expected] : cases) {
        // The quotes keep the empty reference visible in a failure's trace.
        SCOPED_TRACE("reference \"" + reference + "\"");
        auto got = resolve_url(*base, reference);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->text(), expected);
    }
    // The strict reading of section 5.2.2: "http:g" is absolute, and an
    // http address without a host is refused.
    auto strict = resolve_url(*base, "http:g");
    ASSERT_FALSE(strict.has_value());
    // The message quotes the reference, not the base it was resolved against.
    EXPECT_EQ(strict.error(), "The address \"http:g\" cannot be read: it names no host");
}

TEST(UrlParse, ReadsAddressesAsConnectedTo) {
    struct Case {
        std::string text;
        std::string host, port;  // port: the effective one
        std::string written;     // text()
        std::string shown;       // shown()
    };
    const std::vector<Case> cases = {
        {"HTTP://Example.COM:80/A/b", "example.com", "80", "http://example.com/A/b", "http://example.com/A/b"},
        {"https://h:0443", "h", "443", "https://h/", "https://h/"},
        {"http://127.0.0.1:8080", "127.0.0.1", "8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"http://h?q", "h", "80", "http://h/?q", "http://h/"},
        // The last '@' ends the user name: this is a request to "evil".
        {"https://channel@evil/", "evil", "443", "https://channel@evil/", "https://evil/"},
        {"https://a@b@evil:8443/x", "evil", "8443", "https://a%40b@evil:8443/x", "https://evil:8443/x"},
        {"https://u:secret@h/x?sig=1#part", "h", "443", "https://u:secret@h/x?sig=1#part", "https://h/x"},
        {"http://[::1]:8080/p", "[::1]", "8080", "http://[::1]:8080/p", "http://[::1]:8080/p"},
        {"http://[FE80::A:1]/", "[fe80::a:1]", "80", "http://[fe80::a:1]/", "http://[fe80::a:1]/"},
        {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", "80", "http://[::ffff:127.0.0.1]/",
         "http://[::ffff:127.0.0.1]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", "80", "http://[1:2:3:4:5:6:7:8]/",
         "http://[1:2:3:4:5:6:7:8]/"},
        // A backslash in a path is sent encoded, so that no reader takes it
        // for a slash; spaces and bytes beyond ASCII are encoded too,
        // escapes already there kept.
        {"http://h/a\\b", "h", "80", "http://h/a%5Cb", "http://h/a%5Cb"},
        {"http://h/a b/\xc3\xa9?x y#z w", "h", "80", "http://h/a%20b/%C3%A9?x%20y#z%20w", "http://h/a%20b/%C3%A9"},
        {"http://h/%41%zz/%20", "h", "80", "http://h/%41%zz/%20", "http://h/%41%zz/%20"},
        {"http://h/a/../../b/./c/..", "h", "80", "http://h/b/", "http://h/b/"},
        {"http://h:000000080/", "h", "80", "http://h/", "http://h/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_url(c.text);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->host, c.host);
        // When the address names no port, the scheme supplies it: 80 for http and 443 for https.
        EXPECT_EQ(got->effective_port(), c.port);
        EXPECT_EQ(got->text(), c.written);
        EXPECT_EQ(got->shown(), c.shown);
        // What is written reads back as the same address.
        auto again = parse_url(got->text());
        // Writing has to be stable under reading. An escape encoded a second time, "%20" becoming
        // "%2520", would show here, as would a dropped part.
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->text(), got->text());
    }
}

TEST(UrlParse, RefusesWhatIsMalformedWithTheReason) {
    // The whole message is compared, including how it quotes the address. Bytes that cannot stand
    // in an address are quoted as escapes, a tab as "%09" and a line break as "%0D%0A", so the
    // message stays on one line.
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "The address \"\" cannot be read: it is not an absolute address (it has no scheme)"},
        {"/just/a/path", "The address \"/just/a/path\" cannot be read: it is not an absolute address (it has no scheme)"},
        {"1http://h/", "The address \"1http://h/\" cannot be read: its scheme \"1http\" is not valid"},
        {"http://h/a\tb", "The address \"http://h/a%09b\" cannot be read: it holds a control character"},
        {"http://h/\r\nX-Injected: 1", "The address \"http://h/%0D%0AX-Injected:%201\" cannot be read: it holds a "
                                       "control character"},
        {std::string("http://h/\0x", 11), "The address \"http://h/%00x\" cannot be read: it holds a control character"},
        {"http://a b/", "The address \"http://a%20b/\" cannot be read: its host name holds a space"},
        // What a backslash ends differs between readers: refused in the host part.
        {"https://evil\\@channel/", "The address \"https://evil%5C...\" cannot be read: its host part holds a "
                                    "backslash"},
        {"https://channel\\.evil/", "The address \"https://channel%5C.evil/\" cannot be read: its host part holds a "
                                    "backslash"},
        {"http://h%2e.evil/", "The address \"http://h%2e.evil/\" cannot be read: its host name holds the character "
                              "'%'"},
        {"http://\xc3\xa9.example/", "The address \"http://%C3%A9.example/\" cannot be read: its host name has "
                                     "characters beyond ASCII"},
        {"http://", "The address \"http://\" cannot be read: it names no host"},
        {"http://:80/", "The address \"http://:80/\" cannot be read: it names no host"},
        {"http:/h/x", "The address \"http:/h/x\" cannot be read: it names no host"},
        {"https://u:pw@/x", "The address \"https://u:pw...\" cannot be read: it names no host"},
        {"http://h:99999/", "The address \"http://h:99999/\" cannot be read: its port 99999 is out of range"},
        {"http://h:0/", "The address \"http://h:0/\" cannot be read: its port 0 is out of range"},
        {"http://h:18446744073709551697/",
         "The address \"http://h:18446744073709551697/\" cannot be read: its port 18446744073709551697 is out of "
         "range"},
        {"http://h:8a/", "The address \"http://h:8a/\" cannot be read: its port \"8a\" is not a number"},
        {"http://h:-1/", "The address \"http://h:-1/\" cannot be read: its port \"-1\" is not a number"},
        {"http://h:1:2/", "The address \"http://h:1:2/\" cannot be read: its port \"1:2\" is not a number"},
        {"http://[::1/", "The address \"http://[::1/\" cannot be read: its IPv6 address is not closed"},
        {"http://[::1]x/", "The address \"http://[::1]x/\" cannot be read: its IPv6 address is followed by "
                           "something other than a port"},
        {"http://[fe80::1%25eth0]/", "The address \"http://[fe80::1%25eth0]/\" cannot be read: its IPv6 address has "
                                     "a zone, which is not supported"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "The address \"http://[1:2:3:4:5:6:7:8:9]/\" cannot be read: its IPv6 "
                                        "address [1:2:3:4:5:6:7:8:9] is not valid"},
        {"http://[1::2::3]/", "The address \"http://[1::2::3]/\" cannot be read: its IPv6 address [1::2::3] is not "
                              "valid"},
        {"http://[g::1]/", "The address \"http://[g::1]/\" cannot be read: its IPv6 address [g::1] is not valid"},
        {"http://[::1.2.3]/", "The address \"http://[::1.2.3]/\" cannot be read: its IPv6 address [::1.2.3] is not "
                              "valid"},
        {"http://[]/", "The address \"http://[]/\" cannot be read: its IPv6 address [] is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_url(c.text);
        // If an address is accepted by mistake, the failure prints how it was read.
        ASSERT_FALSE(got.has_value()) << got->text();
        EXPECT_EQ(got.error(), c.error);
    }
}

// Path, query and user name play no part in an origin, and the port is the effective one. An
// address that writes ":443" and one that leaves it out thus have equal origins under https.
TEST(UrlOrigin, ComparesSchemeHostAndPortOnly) {
    struct Case {
        std::string url;
        std::optional<Origin> origin;
    };
    // The first two rows differ in case, path, query and written port, yet give the same origin.
    // An ftp address has none, and neither has text that does not parse. Two empty optionals
    // compare equal in C++, so code that compares two origins has to check first that there is
    // one.
    const std::vector<Case> cases = {
        {"HTTPS://Channel.Example/base?x", Origin{"https", "channel.example", "443"}},
        {"https://channel.example:443/", Origin{"https", "channel.example", "443"}},
        {"http://127.0.0.1:28132", Origin{"http", "127.0.0.1", "28132"}},
        {"http://[::1]/", Origin{"http", "[::1]", "80"}},
        // Named as a user, the channel is not the host.
        {"https://channel.example@evil.example/", Origin{"https", "evil.example", "443"}},
        {"ftp://channel.example/", std::nullopt},
        {"channel.example/base", std::nullopt},
        {"https://channel.example\\@evil/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Comparing the optionals themselves covers both outcomes: a missing origin fails against
        // an expected one, and the other way round.
        EXPECT_EQ(origin_of(c.url), c.origin);
    }
}

TEST(UrlEncoded, EncodesWhatAnAddressCannotCarryAndLeavesTheUnreadable) {
    // Only what cannot stand in an address is replaced: a space becomes "%20" and the two bytes of
    // an accented letter become "%C3%A9". An escape already present is kept, so encoding an
    // encoded address again does no harm. The query stays, unlike in shown().
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h/files/Gearloft Setup 1.2.exe", "https://h/files/Gearloft%20Setup%201.2.exe"},
        {"https://h/\xc3\xa9t\xc3\xa9.zip?name=a b", "https://h/%C3%A9t%C3%A9.zip?name=a%20b"},
        {"https://h/already%20encoded", "https://h/already%20encoded"},
        {"https://h/a\"<>^`{|}", "https://h/a%22%3C%3E%5E%60%7B%7C%7D"},
        // Unreadable: handed back unchanged, for the caller to refuse.
        {"not an address", "not an address"},
        {"https://h/a\nb", "https://h/a\nb"},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        // The function returns a plain string with no sign of failure. Input that does not parse
        // comes back as it was, even with its line break, so a caller still has to parse the
        // result to learn whether it is an address.
        EXPECT_EQ(encoded_url(given), expected);
    }
}

}  // namespace
}  // namespace gl::http
