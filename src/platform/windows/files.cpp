// Whole-file reads, replacing writes through a temporary file, and the file
// and folder creation calls. Windows has no permission bits, so the modes
// asked for are not applied (files take their folder's access rules); the
// private files and folders get an access list of their own that lets in the
// user alone.
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <aclapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace gl::platform {

namespace {

using win::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE raw(const RegularFile& f) { return reinterpret_cast<HANDLE>(f.handle); }

std::unexpected<std::string> last_error() { return std::unexpected(win::last_error_text()); }

std::unexpected<FileError> last_file_error() {
    return std::unexpected(FileError{FileError::Kind::system, win::last_error_text()});
}

std::unexpected<FileError> too_large_error(std::size_t limit) {
    return std::unexpected(FileError{FileError::Kind::too_large, "larger than " + std::to_string(limit) + " bytes"});
}

std::unexpected<FileError> not_regular_error() {
    return std::unexpected(FileError{FileError::Kind::not_regular, "not a regular file"});
}

bool is_folder(const std::filesystem::path& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads an open file to its end; more than `limit` bytes fail with `too_large`.
std::expected<std::string, FileError> read_to_end(HANDLE h, std::size_t limit) {
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return last_file_error();
        if (n == 0) break;
        if (data.size() + n > limit) return too_large_error(limit);
        data.append(buf, n);
    }
    return data;
}

bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// A rename that failed because another program holds the target (or the
// source) open; such a hold is usually brief (a virus scanner, an indexer).
bool held_open(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// The user of the process's token (TOKEN_USER, which holds the SID).
std::expected<std::vector<unsigned char>, std::string> token_user() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error();
    Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return last_error();
    return user;
}

PSID user_sid(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// An access list with one entry: full access for the process's user. A
// folder's entry is inherited by what is made inside it. Nothing else is
// inherited from the parent once it is applied as protected.
struct PrivateAcl {
    std::vector<unsigned char> user;
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    PACL list() { return reinterpret_cast<PACL>(acl.data()); }
};

std::expected<std::unique_ptr<PrivateAcl>, std::string> private_acl(bool folder) {
    auto p = std::make_unique<PrivateAcl>();
    auto user = token_user();
    if (!user) return std::unexpected(user.error());
    p->user = std::move(*user);
    PSID sid = user_sid(p->user);
    p->acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!InitializeAcl(p->list(), static_cast<DWORD>(p->acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(p->list(), ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&p->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&p->descriptor, TRUE, p->list(), FALSE) ||
        !SetSecurityDescriptorControl(&p->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return last_error();
    p->attributes.nLength = sizeof p->attributes;
    p->attributes.lpSecurityDescriptor = &p->descriptor;
    p->attributes.bInheritHandle = FALSE;
    return p;
}

// Puts the private list on an open file or folder (opened with WRITE_DAC),
// replacing what it had, inherited entries included. Set on the object as it
// stands: SetSecurityInfo would merge the parent's inheritable entries into
// it again where the old list was not protected (wine does).
std::expected<void, std::string> apply(HANDLE h, PrivateAcl& acl) {
    if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &acl.descriptor))
        return last_error();
    return {};
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto f = open_regular_file(path);
    if (!f) {
        if (f.error().kind == FileError::Kind::not_regular) {
            auto name = path_to_utf8(path).value_or(path.string());
            return std::unexpected(name + " is not a regular file");
        }
        return std::unexpected(f.error().message);
    }
    auto data = read_to_end(raw(*f), std::string().max_size());
    if (!data) return std::unexpected(data.error().message);
    return std::move(*data);
}

std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path) {
    // Opening never waits: a pipe without a free instance fails at once, a
    // device or a connected pipe opens and is refused by its type below.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A folder cannot be opened for reading at all.
        if (err == ERROR_ACCESS_DENIED && is_folder(path)) return not_regular_error();
        return std::unexpected(FileError{FileError::Kind::system, os_error_text(static_cast<int>(err))});
    }
    RegularFile f;
    f.handle = reinterpret_cast<std::intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK) return not_regular_error();
    if (!GetFileInformationByHandle(h, &info)) return last_file_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return not_regular_error();
    f.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return f;
}

bool read_at(const RegularFile& file, std::uint64_t offset, std::size_t size, void* out) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(raw(file), p, chunk, &n, &at) || n == 0) return false;
        p += n;
        size -= n;
        offset += n;
    }
    return true;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    auto f = open_regular_file(path);
    if (!f) return std::unexpected(f.error());
    if (f->size > limit) return too_large_error(limit);
    return read_to_end(raw(*f), limit);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error();
    DWORD err = ERROR_SUCCESS;
    if (!write_all(h.get(), bytes) || !FlushFileBuffers(h.get())) err = GetLastError();
    h = Handle();
    for (int attempt = 1; err == ERROR_SUCCESS; ++attempt) {
        if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        err = GetLastError();
        if (attempt == 5 || !held_open(err)) break;
        err = ERROR_SUCCESS;
        Sleep(200);
    }
    DeleteFileW(tmp.c_str());
    return std::unexpected(os_error_text(static_cast<int>(err)));
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::filesystem::path& replacement,
                                                    const std::filesystem::path& aside) {
    // A running executable may be renamed, never replaced: it steps aside
    // first. Between the two renames the launcher's name is free; both
    // files are whole all along.
    const bool set_aside = MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!set_aside && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
    if (MoveFileExW(replacement.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = GetLastError();
    if (set_aside) MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return std::unexpected(os_error_text(static_cast<int>(err)));
}

std::expected<bool, std::string> owned_by_current_user(const std::filesystem::path& path) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link is followed;
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too.
    Handle h(CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h) return last_error();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                               &descriptor);
    if (rc != ERROR_SUCCESS) return std::unexpected(os_error_text(static_cast<int>(rc)));
    Owned<void, LocalFree> held(descriptor);

    // The user of the process's token, compared as it is: membership checks
    // do not count the user's own SID everywhere (wine).
    auto user = token_user();
    if (!user) return std::unexpected(user.error());
    if (EqualSid(owner, user_sid(*user))) return true;
    // Else a group enabled in the token (the thread's when it impersonates).
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, owner, &member)) return last_error();
    return member != FALSE;
}

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h || !FlushFileBuffers(h.get())) return last_error();
    return {};
}

std::expected<void, std::string> create_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned) {
    // CREATE_NEW: never write through a file that someone else put there.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error();
    if (!write_all(h.get(), bytes) || !FlushFileBuffers(h.get())) {
        DWORD err = GetLastError();
        h = Handle();
        DeleteFileW(path.c_str());
        return std::unexpected(os_error_text(static_cast<int>(err)));
    }
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto acl = private_acl(false);
    if (!acl) return std::unexpected(acl.error());
    // A new file has the list from its creation; one that was there gets it
    // before a byte is written.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &(*acl)->attributes, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error();
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed)
        if (auto applied = apply(h.get(), **acl); !applied) return applied;
    if (!write_all(h.get(), bytes)) return last_error();
    return {};
}

std::expected<bool, std::string> create_private_dir(const std::filesystem::path& dir) {
    auto acl = private_acl(true);
    if (!acl) return std::unexpected(acl.error());
    if (CreateDirectoryW(dir.c_str(), &(*acl)->attributes)) return true;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS || !is_folder(dir)) return std::unexpected(os_error_text(static_cast<int>(err)));
    // A folder of the user's made earlier with the usual inherited access
    // (or opened up since) is narrowed to the user alone; another's is left
    // as it is.
    auto own = owned_by_current_user(dir);
    if (!own) return std::unexpected(own.error());
    if (*own) {
        Handle h(CreateFileW(dir.c_str(), WRITE_DAC | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h) return last_error();
        if (auto applied = apply(h.get(), **acl); !applied) return std::unexpected(applied.error());
    }
    return false;
}

unsigned current_umask() { return 022; }

std::size_t path_max() { return MAX_PATH; }

std::FILE* open_file_for_writing(const std::filesystem::path& path, unsigned) {
    return _wfopen(path.c_str(), L"wb");
}

std::FILE* open_file_for_appending(const std::filesystem::path& path) {
    // "r+" does not create; the position moves to the end before any write.
    std::FILE* f = _wfopen(path.c_str(), L"r+b");
    if (f && std::fseek(f, 0, SEEK_END) != 0) {
        int err = errno;
        std::fclose(f);
        errno = err;
        return nullptr;
    }
    return f;
}

std::expected<bool, std::string> create_dir_with_mode(const std::filesystem::path& dir, unsigned) {
    if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return last_error();
}

std::expected<void, std::string> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode) {
    // The drive or share is there or not; folders are made below it.
    std::filesystem::path made = dir.root_path();
    for (const auto& part : dir.relative_path()) {
        if (part.empty()) continue;
        made /= part;
        auto r = create_dir_with_mode(made, mode);
        if (!r) return std::unexpected(r.error());
        if (*r) continue;
        DWORD attrs = GetFileAttributesW(made.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(os_error_text(ERROR_DIRECTORY));
    }
    return {};
}

}  // namespace gl::platform
