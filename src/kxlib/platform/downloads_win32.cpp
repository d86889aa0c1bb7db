// Windows has no advisory locks: a download's own open handle marks it as
// live, and a leftover is known by an open that shares nothing succeeding.
#include "kxlib/platform/downloads.h"
#include "kxlib/platform/win32.h"

#include <aclapi.h>

#include <memory>

namespace kxlib::platform {

namespace {

using win32::UniqueHandle;

// Whether the owner is the user of this process: its own SID, or the default
// owner its new files get (the Administrators group for an elevated user).
bool owned_by_this_user(PSID owner) {
    HANDLE raw = nullptr;
    if (!owner || !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    alignas(TOKEN_USER) unsigned char buf[512];
    DWORD len = 0;
    if (::GetTokenInformation(raw, TokenUser, buf, sizeof buf, &len) &&
        ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid))
        return true;
    return ::GetTokenInformation(raw, TokenOwner, buf, sizeof buf, &len) &&
           ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buf)->Owner);
}

}  // namespace

// The handle is held by the caller until the download is renamed or removed.
// A download stays writable until it is placed: a read-only file cannot be
// deleted through its handle, which is how leftovers are cleared.
Result<File> create_download(const std::string& path, bool) { return File::create_new(path); }

// NTFS may settle a file's write time only when its handle closes: the time
// is read from the closed file.
Result<std::int64_t> close_download(File& file, const std::string& path) {
    KX_CHECK(file.close());
    return KX_TRY(file_info(path)).mtime_ms;
}

Status mark_placed_read_only(const std::string& path) { return set_read_only(path, true); }

std::optional<std::int64_t> process_start_ms() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    return win32::filetime_ms(created);
}

bool remove_abandoned_download(const std::string& path, std::int64_t older_than_ms) {
    auto name = win32::wide_path(path);
    if (!name) return false;
    // Sharing nothing, this open fails while any process (a live download, an
    // editor, a viewer) has the file open for its contents; links are opened
    // themselves and folders not at all. Every check below is made on the
    // file this handle holds, and the same handle deletes it.
    UniqueHandle h(::CreateFileW(name->c_str(), DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION data;
    if (!::GetFileInformationByHandle(h.get(), &data)) return false;
    constexpr DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((data.dwFileAttributes & not_regular) || win32::filetime_ms(data.ftLastWriteTime) >= older_than_ms)
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owned(descriptor, ::LocalFree);
    if (!owned_by_this_user(owner)) return false;
    FILE_DISPOSITION_INFO dispose{TRUE};
    return ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

}  // namespace kxlib::platform
