#pragma once
// Reads back the access list of a file or folder and says what keeps it from
// being the user's alone: the platform tests' private files and the agent
// folder's discovery file are checked with it. Windows only.
//
// Windows keeps an access list as it was written. Wine as Debian builds it
// does not store lists at all: it turns one into Unix permission bits and
// describes a file from those bits again, always with an entry for the local
// system account, one for the owner, and one for Everyone when others may
// enter. There the check is what survives that round trip: nobody but the
// user (and the system account wine adds) has an entry.
#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace gl::test {

namespace dacl_detail {

inline std::vector<unsigned char> token_user() {
    HANDLE token = nullptr;
    std::vector<unsigned char> user;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!size || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    CloseHandle(token);
    return user;
}

struct Read {
    std::string error;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    PACL dacl = nullptr;
    std::unique_ptr<void, decltype(&LocalFree)> descriptor{nullptr, &LocalFree};
};

inline Read read(const std::filesystem::path& path) {
    Read r;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = path.native();
    DWORD rc = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &r.dacl,
                                     nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        r.error = "GetNamedSecurityInfoW failed with " + std::to_string(rc);
        return r;
    }
    r.descriptor.reset(descriptor);
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &r.control, &revision)) r.error = "no descriptor control";
    return r;
}

}  // namespace dacl_detail

// Whether the file system keeps an access list as it was written: a list the
// platform layer would never write (the user and the Guests group) is put on
// a probe file in `folder` and read back.
inline bool system_keeps_access_lists(const std::filesystem::path& folder) {
    auto user = dacl_detail::token_user();
    if (user.empty()) return false;
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    unsigned char guests[SECURITY_MAX_SID_SIZE];
    DWORD guests_size = sizeof guests;
    if (!CreateWellKnownSid(WinBuiltinGuestsSid, nullptr, guests, &guests_size)) return false;
    std::vector<unsigned char> acl(1024);
    auto* list = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, me) ||
        !AddAccessAllowedAce(list, ACL_REVISION, FILE_GENERIC_READ, guests))
        return false;
    const std::filesystem::path probe = folder / "access-list-probe";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    std::wstring name = probe.native();
    bool kept = false;
    if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, list, nullptr) == ERROR_SUCCESS) {
        auto back = dacl_detail::read(probe);
        kept = back.error.empty() && back.dacl && back.dacl->AceCount == 2 && (back.control & SE_DACL_PROTECTED);
    }
    DeleteFileW(probe.c_str());
    return kept;
}

// "" when `path` lets in the user alone; otherwise what differs. Where the
// system keeps lists (`exact`): a protected list (nothing inherited from the
// folder) of exactly one entry, allowing the user full access. Elsewhere
// (wine): entries only for the user, with full access, and the local system
// account, none of them inherited.
inline std::string private_access_problem(const std::filesystem::path& path, bool exact) {
    auto user = dacl_detail::token_user();
    if (user.empty()) return "no token user";
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return "no system account SID";

    auto r = dacl_detail::read(path);
    if (!r.error.empty()) return r.error;
    if (!(r.control & SE_DACL_PRESENT) || !r.dacl) return "no access list (everyone may enter)";
    std::string problems;
    if (exact && !(r.control & SE_DACL_PROTECTED)) problems += "the list is not protected from inheritance; ";
    if (exact && r.dacl->AceCount != 1) problems += std::to_string(r.dacl->AceCount) + " entries instead of one; ";
    bool user_full = false;
    for (DWORD i = 0; i < r.dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(r.dacl, i, &raw)) return problems + "an unreadable entry";
        auto* header = static_cast<ACE_HEADER*>(raw);
        const std::string at = "entry " + std::to_string(i) + ": ";
        if (header->AceFlags & INHERITED_ACE) problems += at + "inherited; ";
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            problems += at + "not an allowing entry; ";
            continue;
        }
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
        if (EqualSid(sid, me)) {
            if ((ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) user_full = true;
        } else if (exact || !EqualSid(sid, system)) {
            problems += at + "another account; ";
        }
    }
    if (!user_full) problems += "the user lacks full access; ";
    return problems;
}

}  // namespace gl::test
