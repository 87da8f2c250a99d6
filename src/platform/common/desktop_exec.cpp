// The program named by a desktop entry's Exec value; plain text rules, the
// same on every system.
#include "platform/platform.hpp"

namespace gl::platform {

// The program of an Exec line: its first word, either bare up to white space
// or double-quoted with backslash escapes inside the quotes.
std::string desktop_exec_program(std::string_view exec) {
    size_t i = 0;
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    std::string out;
    if (i < exec.size() && exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out.push_back(exec[i]);
        }
        return out;
    }
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) out.push_back(exec[i]);
    return out;
}

}  // namespace gl::platform
