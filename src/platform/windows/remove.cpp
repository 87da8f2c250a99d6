// Removing a folder tree whatever attributes its entries carry. Windows
// refuses to delete a file or folder marked read-only, so each entry loses
// that mark first, set on the entry itself: a reparse point (a symbolic link,
// a junction) is opened as itself, removed as itself, and never entered.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gl::platform {

namespace {

using win::Handle;

// The first failure met: the entry it concerns and the system's text.
struct FirstFailure {
    std::optional<std::string> text;
    void note(const std::filesystem::path& where, DWORD code) {
        if (!text) text = path_to_utf8(where).value_or("?") + ": " + os_error_text(static_cast<int>(code));
    }
};

bool already_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Clears the read-only attribute of the entry itself (a reparse point is
// opened as itself, not as what it points at). 0 or the system's code.
DWORD clear_read_only(const std::filesystem::path& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return 0;
    Handle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return GetLastError();
    FILE_BASIC_INFO info{};
    info.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info)) return GetLastError();
    return 0;
}

void remove_entry(const std::filesystem::path& path, FirstFailure& failure);

void remove_inside(const std::filesystem::path& folder, FirstFailure& failure) {
    std::vector<std::filesystem::path> children;
    WIN32_FIND_DATAW found{};
    const std::filesystem::path pattern = folder / L"*";
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) failure.note(folder, code);
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") children.push_back(folder / name);
    } while (FindNextFileW(search, &found));
    const DWORD ended = GetLastError();
    FindClose(search);
    if (ended != ERROR_NO_MORE_FILES) failure.note(folder, ended);
    for (const auto& child : children) remove_entry(child, failure);
}

void remove_entry(const std::filesystem::path& path, FirstFailure& failure) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (const DWORD code = GetLastError(); !already_gone(code)) failure.note(path, code);
        return;
    }
    if (const DWORD code = clear_read_only(path, attributes)) {
        failure.note(path, code);
        return;
    }
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (folder && !link) remove_inside(path, failure);
    // A link to a folder is a folder entry of its own: RemoveDirectoryW
    // removes the link and leaves its target alone.
    const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed) {
        if (const DWORD code = GetLastError(); !already_gone(code)) failure.note(path, code);
    }
}

}  // namespace

std::expected<void, std::string> remove_tree(const std::filesystem::path& given) {
    const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
    FirstFailure failure;
    remove_entry(path, failure);
    if (failure.text) return std::unexpected(*failure.text);
    return {};
}

}  // namespace gl::platform
