/*
 * Sweeps a single folder, without descending into subfolders, for old bridge programs and counts
 * those it deletes.
 */
#include "mcp/leftovers.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <string>

namespace gl::mcp {

int remove_leftover_bridge_copies(const std::filesystem::path& folder) {
    const std::string suffix = platform::exe_suffix();
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened has nothing to remove.
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = core::ascii_lower(core::path_text(it->path().filename()));
        if (name.starts_with("gearloft-mcp.old") && name.ends_with(suffix)) {
            // Separate from `ec`, so a file that cannot be deleted is just not counted and the
            // loop goes on.
            std::error_code rm;
            // Files only: a folder of that name is left alone.
            if (!it->is_directory(rm) && std::filesystem::remove(it->path(), rm)) ++removed;
        }
    }
    return removed;
}

}  // namespace gl::mcp
