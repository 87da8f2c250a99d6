// What the app's scheme answers for an address, against a small asset table
// of its own: no window, no web view.
#include "shell/page_scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace gl::test {
namespace {

// Feeds addresses to shell::page_response together with a two-entry asset table and checks the
// status, headers and body that come back. One table-driven test covers which addresses reach an
// asset, a second checks the headers on both served and refused answers, and a third runs with no
// assets at all. The byte arrays are shared, because the first test recognises an asset by the
// address of its array and not only by its contents.
const unsigned char kIndex[] = {'<', 'h', '1', '>'};
const unsigned char kScript[] = {'1', ';'};
// The arrays hold no terminating zero, so sizeof is the exact body length: 4 bytes for the page, 2
// for the script.
const shell::PageAsset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex},
    {"/assets/app.js", "text/javascript; charset=utf-8", kScript, sizeof kScript},
};

std::string text_of(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PageScheme, AddressesAnswerTheirAssetOrNotFound) {
    struct Case {
        const char* uri;
        int status;
        const unsigned char* body;  // nullptr: the refusal's text
        const char* content_type;
    };
    const char* html = "text/html; charset=utf-8";
    const char* js = "text/javascript; charset=utf-8";
    const char* plain = "text/plain; charset=utf-8";
    // Query and fragment are dropped before the lookup, so /index.html?x=1#top finds /index.html,
    // and an empty path means the index page. What remains must match a table path exactly:
    // another case, a doubled slash or a trailing slash gives 404.
    const Case cases[] = {
        {"gearloft://app", 200, kIndex, html},
        {"gearloft://app/", 200, kIndex, html},
        {"gearloft://app?x=1", 200, kIndex, html},
        {"gearloft://app/index.html", 200, kIndex, html},
        {"gearloft://app/index.html?x=1#top", 200, kIndex, html},
        {"gearloft://app/assets/app.js", 200, kScript, js},
        {"gearloft://app/assets/app.js#end", 200, kScript, js},
        {"gearloft://app/assets", 404, nullptr, plain},
        {"gearloft://app/assets/app.js/", 404, nullptr, plain},
        {"gearloft://app//index.html", 404, nullptr, plain},
        {"gearloft://app/INDEX.HTML", 404, nullptr, plain},
        {"gearloft://app/missing.js", 404, nullptr, plain},
        // Off the app's origin nothing is served, not even a path that exists.
        {"gearloft://apple/index.html", 404, nullptr, plain},
        {"gearloft://app.evil/index.html", 404, nullptr, plain},
        {"gearloft://app:80/index.html", 404, nullptr, plain},
        {"gearloft://user@app/index.html", 404, nullptr, plain},
        {"https://app/index.html", 404, nullptr, plain},
        {"", 404, nullptr, plain},
    };
    for (const Case& c : cases) {
        // Names the address in a failure message, since the expectations below are shared by all
        // rows.
        SCOPED_TRACE(c.uri);
        const shell::PageResponse r = shell::page_response(c.uri, kAssets);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.status == 200 ? "OK" : "Not Found");
        EXPECT_EQ(r.content_type, c.content_type);
        if (c.body) {
            // The asset's own bytes, not a copy: the backend streams them in place.
            EXPECT_EQ(r.body.data(), c.body);
            EXPECT_EQ(r.body.size(), c.body == kIndex ? sizeof kIndex : sizeof kScript);
        } else {
            EXPECT_EQ(text_of(r.body), "not found");
        }
    }
}

TEST(PageScheme, EveryAnswerCarriesThePolicyAndNoCaching) {
    for (const char* uri : {"gearloft://app/index.html", "gearloft://app/missing", "https://elsewhere/"}) {
        SCOPED_TRACE(uri);
        const shell::PageResponse r = shell::page_response(uri, kAssets);
        // A map allows lookup by name; emplace reports false for a name already present, which
        // exposes a repeated header.
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : r.headers)
            EXPECT_TRUE(headers.emplace(name, value).second) << "header given twice: " << name;
        // Counted before the lookups below, because operator[] would add an empty entry for a
        // missing name.
        EXPECT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers["Content-Type"], r.content_type);
        EXPECT_EQ(headers["Cache-Control"], "no-store");
        const std::string& csp = headers["Content-Security-Policy"];
        // Scripts only from the app itself: no inline script, no eval, no other origin.
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        // The semicolon is part of the match: it proves that 'self' ends the directive, so a
        // further source such as 'unsafe-inline' after it would fail here.
        EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("*"), std::string::npos) << csp;
        EXPECT_NE(csp.find("connect-src 'self' gearloft://app"), std::string::npos) << csp;
    }
}

TEST(PageScheme, AnEmptyTableServesNothing) {
    // The first test gets 200 for this same address, so the 404 here comes from the table alone.
    const shell::PageResponse r = shell::page_response("gearloft://app/index.html", {});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(text_of(r.body), "not found");
}

}  // namespace
}  // namespace gl::test
