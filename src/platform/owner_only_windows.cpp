/*
 * Writes files whose access list admits only the current user, and checks whether an existing list
 * admits no other account. Writing looks up the user's SID, builds a one-entry ACL from it,
 * applies that to the open file and only then writes the content. The check walks the file's ACL
 * entry by entry and answers false for whatever it cannot read or judge.
 */
#include "platform/owner_only.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <system_error>
#include <vector>

#include "platform/text_paths.h"

namespace kavrel::platform {

namespace fs = std::filesystem;

namespace {

// Takes the error code as a value, because some calls return it directly instead of through
// GetLastError.
[[noreturn]] void fail(DWORD error, const std::string& what, const fs::path& path) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + path_to_utf8(path));
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so unique_ptr would
    // still pass it to this deleter.
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The current user's SID, kept in the token information it points into.
class CurrentUser {
 public:
  // The first GetTokenInformation call only asks for the size, the second fills the buffer. A
  // failure at either step leaves the buffer empty, and sid() then gives null.
  CurrentUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer_.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer_.data(), size, &size)) buffer_.clear();
  }
  // The SID lies inside buffer_, so it is valid only while this object lives.
  PSID sid() const {
    return buffer_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
  }

 private:
  std::vector<unsigned char> buffer_;
};

// An ACL with one entry: full access for the current user.
std::vector<unsigned char> owner_only_acl(PSID user) {
  // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so the sum is 4 bytes more
  // than needed: a 28-byte SID gives 8 + 12 + 28 = 48.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> acl(size);
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!::InitializeAcl(list, size, ACL_REVISION) || !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user))
    return {};
  return acl;
}

}  // namespace

void restrict_dir_to_owner(const fs::path&) noexcept {}

void write_owner_only_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit too, so it must be ruled out first
  // or a file that does not exist yet would be refused as a link.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    fail(ERROR_CANT_ACCESS_FILE, "Refusing the link", path);

  const CurrentUser user;
  if (!user.sid()) fail(::GetLastError(), "Cannot tell the current user for", path);
  std::vector<unsigned char> acl = owner_only_acl(user.sid());
  if (acl.empty()) fail(::GetLastError(), "Cannot build the access list for", path);

  // The descriptor stores pointers to the SID and the ACL, so user and acl must outlive its use in
  // CreateFileW.
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&descriptor, user.sid(), FALSE);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES security{sizeof security, &descriptor, FALSE};

  // A new file gets the restricted list at creation. WRITE_DAC and WRITE_OWNER are asked for
  // because SetSecurityInfo below changes both through this handle, and share mode 0 keeps other
  // opens out meanwhile.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL, 0, &security, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) fail(::GetLastError(), "Cannot write", path);
  // A file that existed keeps its old descriptor through CREATE_ALWAYS: replace it,
  // without the entries inherited from the folder.
  const DWORD set = ::SetSecurityInfo(
      file.get(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, user.sid(),
      nullptr, reinterpret_cast<PACL>(acl.data()), nullptr);
  if (set != ERROR_SUCCESS) fail(set, "Cannot restrict", path);

  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so larger content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0)
      fail(::GetLastError(), "Cannot write", path);
    data += written;
    left -= written;
  }
}

bool is_owner_only(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // dacl points into this descriptor, so the memory is held until the function returns.
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // No DACL at all grants everyone everything.
  if (!dacl || !::GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
  const CurrentUser user;
  if (!user.sid()) return false;
  // The system account reads every file whatever its ACL says; Wine lists it in
  // the ACL it derives from Unix modes.
  unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  // Passed as the buffer's capacity; the call replaces it with the SID's real length.
  DWORD system_size = sizeof system_sid;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size)) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // A deny entry only takes rights away, so it cannot open the file to anyone.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // SidStart is the first DWORD of a SID stored inside the entry, so its address serves as the
    // SID pointer.
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    // The entry's rights are not looked at: one allow entry for another account, administrators
    // included, gives false.
    if (!::EqualSid(sid, user.sid()) && !::EqualSid(sid, system_sid)) return false;
  }
  // Also reached with an empty list, which grants access to nobody, unlike an absent one.
  return true;
}

}  // namespace kavrel::platform
