// Charsets other than UTF-16 through the system's code pages: a table from
// the names and aliases HTTP answers use to code page numbers, decoded with
// MultiByteToWideChar.
#include "platform/common/ascii.hpp"
#include "platform/common/shared.hpp"
#include "platform/windows/text.hpp"

#include <algorithm>
#include <climits>
#include <iterator>

namespace gl::platform::detail {

namespace {

constexpr UINT kAscii = 0;  // decoded here: bytes past 0x7F are invalid

struct Charset {
    std::string_view name;
    UINT code_page;
};

// Every name a charset goes by, lower case.
constexpr Charset kCharsets[] = {
    {"us-ascii", kAscii}, {"ascii", kAscii}, {"ansi_x3.4-1968", kAscii}, {"iso646-us", kAscii}, {"us", kAscii},
    {"iso-8859-1", 28591}, {"iso8859-1", 28591}, {"iso_8859-1", 28591}, {"latin1", 28591}, {"l1", 28591},
    {"cp819", 28591}, {"ibm819", 28591},
    {"iso-8859-2", 28592}, {"iso8859-2", 28592}, {"iso_8859-2", 28592}, {"latin2", 28592}, {"l2", 28592},
    {"iso-8859-3", 28593}, {"iso8859-3", 28593}, {"iso_8859-3", 28593}, {"latin3", 28593}, {"l3", 28593},
    {"iso-8859-4", 28594}, {"iso8859-4", 28594}, {"iso_8859-4", 28594}, {"latin4", 28594}, {"l4", 28594},
    {"iso-8859-5", 28595}, {"iso8859-5", 28595}, {"iso_8859-5", 28595}, {"cyrillic", 28595},
    {"iso-8859-6", 28596}, {"iso8859-6", 28596}, {"iso_8859-6", 28596}, {"arabic", 28596},
    {"iso-8859-7", 28597}, {"iso8859-7", 28597}, {"iso_8859-7", 28597}, {"greek", 28597},
    {"iso-8859-8", 28598}, {"iso8859-8", 28598}, {"iso_8859-8", 28598}, {"hebrew", 28598},
    {"iso-8859-9", 28599}, {"iso8859-9", 28599}, {"iso_8859-9", 28599}, {"latin5", 28599}, {"l5", 28599},
    {"iso-8859-13", 28603}, {"iso8859-13", 28603}, {"iso_8859-13", 28603}, {"latin7", 28603},
    {"iso-8859-15", 28605}, {"iso8859-15", 28605}, {"iso_8859-15", 28605}, {"latin-9", 28605}, {"latin9", 28605},
    {"windows-1250", 1250}, {"cp1250", 1250}, {"windows-1251", 1251}, {"cp1251", 1251},
    {"windows-1252", 1252}, {"cp1252", 1252}, {"windows-1253", 1253}, {"cp1253", 1253},
    {"windows-1254", 1254}, {"cp1254", 1254}, {"windows-1255", 1255}, {"cp1255", 1255},
    {"windows-1256", 1256}, {"cp1256", 1256}, {"windows-1257", 1257}, {"cp1257", 1257},
    {"windows-1258", 1258}, {"cp1258", 1258}, {"windows-874", 874}, {"cp874", 874}, {"tis-620", 874},
    {"koi8-r", 20866}, {"koi8r", 20866}, {"koi8-u", 21866},
    {"ibm866", 866}, {"cp866", 866}, {"ibm437", 437}, {"cp437", 437}, {"ibm850", 850}, {"cp850", 850},
    {"macintosh", 10000}, {"mac", 10000}, {"x-mac-roman", 10000}, {"macroman", 10000},
    {"shift_jis", 932}, {"shift-jis", 932}, {"sjis", 932}, {"ms_kanji", 932}, {"csshiftjis", 932},
    {"windows-31j", 932}, {"cp932", 932},
    {"euc-jp", 20932}, {"eucjp", 20932},
    {"iso-2022-jp", 50220},
    {"gbk", 936}, {"gb2312", 936}, {"cp936", 936}, {"x-gbk", 936}, {"euc-cn", 936},
    {"gb18030", 54936},
    {"big5", 950}, {"big5-hkscs", 950}, {"cp950", 950},
    {"euc-kr", 949}, {"ks_c_5601-1987", 949}, {"cp949", 949}, {"windows-949", 949},
    {"utf-7", 65000},
};

std::optional<UINT> code_page_of(std::string_view charset) {
    for (const auto& c : kCharsets)
        if (ascii_iequals(charset, c.name)) return c.code_page;
    return std::nullopt;
}

// Code pages that take no MB_ERR_INVALID_CHARS (the system refuses the flag
// there): they decode as the system replaces.
bool takes_strict_flag(UINT code_page) {
    return !(code_page == 65000 || (code_page >= 50220 && code_page <= 50229) || code_page == 42 ||
             (code_page >= 57002 && code_page <= 57011));
}

constexpr wchar_t kReplacement = 0xFFFD;

std::string utf8_of(const std::wstring& wide) {
    if (wide.empty()) return {};
    // The system's decoders give whole pairs; any stray half becomes U+FFFD.
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Appends what `size` bytes decode to; false when they are no whole valid
// sequence.
bool append_decoded(std::wstring& out, UINT code_page, DWORD flags, const char* bytes, int size) {
    int n = MultiByteToWideChar(code_page, flags, bytes, size, nullptr, 0);
    if (n <= 0) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    n = MultiByteToWideChar(code_page, flags, bytes, size, out.data() + at, n);
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    return n > 0;
}

}  // namespace

std::optional<std::string> decode_system_charset(std::string_view bytes, std::string_view charset) {
    auto code_page = code_page_of(charset);
    if (!code_page) return std::nullopt;
    if (*code_page == kAscii) {
        std::string out;
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
            else out += "\xEF\xBF\xBD";
        }
        return out;
    }
    if (!IsValidCodePage(*code_page)) return std::nullopt;
    std::wstring wide;
    if (bytes.empty()) return std::string();
    const bool strict = takes_strict_flag(*code_page);
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    // All at once when the whole text is valid (the common case).
    if (bytes.size() <= INT_MAX && append_decoded(wide, *code_page, flags, bytes.data(), static_cast<int>(bytes.size())))
        return utf8_of(wide);
    wide.clear();
    if (!strict) {
        // Without the flag the system fails only on something other than the
        // text: decoded in pieces, its own replacements kept.
        constexpr std::size_t kPiece = 1 << 20;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
            append_decoded(wide, *code_page, 0, bytes.data() + at,
                           static_cast<int>(std::min(kPiece, bytes.size() - at)));
        return utf8_of(wide);
    }
    // Character by character: the shortest run of bytes that is one valid
    // sequence, else one U+FFFD for the byte it starts at.
    CPINFO info{};
    const int longest = GetCPInfo(*code_page, &info) && info.MaxCharSize > 0 ? static_cast<int>(info.MaxCharSize) : 4;
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool done = false;
        for (int n = 1; n <= longest && at + static_cast<std::size_t>(n) <= bytes.size() && !done; ++n) {
            if (append_decoded(wide, *code_page, MB_ERR_INVALID_CHARS, bytes.data() + at, n)) {
                at += static_cast<std::size_t>(n);
                done = true;
            }
        }
        if (!done) {
            wide.push_back(kReplacement);
            ++at;
        }
    }
    return utf8_of(wide);
}

}  // namespace gl::platform::detail
