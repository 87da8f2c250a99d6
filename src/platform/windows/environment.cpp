// The environment, read in UTF-16 and handed on as UTF-8.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <cwchar>

namespace gl::platform {

// Looks up one variable or lists them all, converting between the callers' UTF-8 and the system's
// UTF-16. A single lookup gives nullopt for an unset variable and for text that cannot be
// converted, while the listing leaves such entries out.
std::optional<std::string> env_value(const std::string& name) {
    auto wide_name = win::widen(name);
    if (!wide_name) return std::nullopt;
    auto value = win::env_value(wide_name->c_str());
    if (!value) return std::nullopt;
    return win::narrow(*value);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    // NUL-terminated entries, the last followed by a second NUL.
    for (const wchar_t* at = block; *at; at += std::wcslen(at) + 1) {
        std::wstring_view entry(at);
        // The search starts at the second character because the system keeps hidden entries such
        // as =C:=C:\work, which the next line skips. The first = found ends the name, so A=b=c
        // gives A and b=c.
        const auto eq = entry.find(L'=', 1);
        if (entry.front() == L'=' || eq == std::wstring_view::npos) continue;
        auto name = win::narrow(entry.substr(0, eq));
        auto value = win::narrow(entry.substr(eq + 1));
        if (name && value) out.emplace_back(std::move(*name), std::move(*value));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace gl::platform
