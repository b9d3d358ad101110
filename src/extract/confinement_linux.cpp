// The worker's confinement on Linux: an address-space limit, no new
// privileges, Landlock for the file system (and TCP and signals where the
// kernel knows them), and a seccomp allow-list of system calls.
//
// Reading the allow-list: every call a reader, OCR, the picture code, glibc
// or the worker's channel needs is listed with the reason. Anything else
// fails with ENOSYS (so that glibc falls back to an older call where it has
// one); calls that only an attacker wants end the process at once.
#include "extract/confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace kavrel {
namespace {

namespace fs = std::filesystem;

// Landlock, declared here: the system headers may know fewer ABI versions
// than the running kernel.
constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
constexpr std::uint64_t kFsRemoveDir = 1ull << 4;
constexpr std::uint64_t kFsRemoveFile = 1ull << 5;
constexpr std::uint64_t kFsMakeChar = 1ull << 6;
constexpr std::uint64_t kFsMakeDir = 1ull << 7;
constexpr std::uint64_t kFsMakeReg = 1ull << 8;
constexpr std::uint64_t kFsMakeSock = 1ull << 9;
constexpr std::uint64_t kFsMakeFifo = 1ull << 10;
constexpr std::uint64_t kFsMakeBlock = 1ull << 11;
constexpr std::uint64_t kFsMakeSym = 1ull << 12;
constexpr std::uint64_t kFsRefer = 1ull << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;  // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ull << 0;   // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Read-only everywhere it is granted, write only in the one tree; no
// programs run from anywhere (execve is refused by the filter as well).
void restrict_file_system(const ConfinementPolicy& policy, int abi) {
  std::uint64_t handled = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir |
                          kFsRemoveFile | kFsMakeChar | kFsMakeDir | kFsMakeReg | kFsMakeSock |
                          kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (abi >= 2) handled |= kFsRefer;
  if (abi >= 3) handled |= kFsTruncate;
  if (abi >= 5) handled |= kFsIoctlDev;
  RulesetAttr attr{handled, 0, 0};
  std::size_t attr_size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // no rule grants either
    attr_size += sizeof attr.handled_access_net;
  }
  if (abi >= 6) {
    // No signal to a process outside this domain, no abstract UNIX socket
    // outside it (the filter refuses sockets as well).
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size += sizeof attr.scoped;
  }
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (ruleset < 0) fail("cannot create the file-system rules");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{ruleset};

  constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
  const auto allow = [&](const fs::path& path, std::uint64_t rights) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;  // not on this system: nothing to grant
    struct stat st {};
    PathBeneathAttr rule{rights & handled, fd};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rule.allowed_access &= kFileRights;
    const long rc = syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    const int err = errno;
    ::close(fd);
    errno = err;
    if (rc != 0) fail("cannot grant " + path.string());
  };
  for (const auto& path : policy.readable) allow(path, kFsReadFile | kFsReadDir);
  for (const auto& path : policy.writable_files) allow(path, kFsReadFile | kFsWriteFile | kFsTruncate);
  if (!policy.writable.empty())
    allow(policy.writable, kFsReadFile | kFsReadDir | kFsWriteFile | kFsTruncate | kFsMakeReg | kFsMakeDir |
                               kFsRemoveFile | kFsRemoveDir | kFsRefer);
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) fail("cannot apply the file-system rules");
}

// One allowed call (or calls like it), with why the worker needs it.
struct Allowed {
  int call;
  const char* why;
};

// clang-format off
const Allowed kAllowed[] = {
    // Reading: the channel, documents (their descriptors), data files.
    {SCMP_SYS(read), "the channel, documents, libraries' data files"},
    {SCMP_SYS(pread64), "MuPDF, libzip and libvips read at offsets"},
    {SCMP_SYS(readv), "glibc's stdio"},
    {SCMP_SYS(lseek), "readers seek in documents and data files"},
    {SCMP_SYS(fstat), "sizes of documents and data files"},
    {SCMP_SYS(newfstatat), "glibc's stat family; Landlock decides which paths"},
    {SCMP_SYS(stat), "older stat callers; Landlock decides which paths"},
    {SCMP_SYS(lstat), "older stat callers; Landlock decides which paths"},
    {SCMP_SYS(statx), "std::filesystem and newer glibc stat"},
    {SCMP_SYS(statfs), "glib and libvips ask about a file's file system"},
    {SCMP_SYS(fstatfs), "glib and libvips ask about a file's file system"},
    {SCMP_SYS(openat), "libraries, Tesseract's data, temporary pictures; Landlock decides which paths"},
    {SCMP_SYS(open), "older open callers; Landlock decides which paths"},
    {SCMP_SYS(close), "every descriptor opened"},
    {SCMP_SYS(getdents64), "directory listings (fontconfig, temporary files)"},
    {SCMP_SYS(readlink), "glibc and glib resolve /proc/self links"},
    {SCMP_SYS(readlinkat), "std::filesystem resolves links"},
    {SCMP_SYS(access), "libraries probe their data files"},
    {SCMP_SYS(faccessat), "libraries probe their data files"},
    {SCMP_SYS(faccessat2), "glibc's access on newer kernels"},
    {SCMP_SYS(getcwd), "std::filesystem makes relative paths absolute"},
    {SCMP_SYS(fadvise64), "readers announce sequential reading"},
    {SCMP_SYS(dup), "libraries duplicate their own descriptors"},
    {SCMP_SYS(dup2), "libraries duplicate their own descriptors"},
    {SCMP_SYS(dup3), "libraries duplicate their own descriptors"},
    // Writing: the channel, the log, pictures in the private temporary directory.
    {SCMP_SYS(write), "the channel's replies, the log, temporary pictures"},
    {SCMP_SYS(writev), "glibc's stdio and the log"},
    {SCMP_SYS(pwrite64), "libvips writes pictures at offsets"},
    {SCMP_SYS(ftruncate), "temporary pictures; Landlock limits where"},
    {SCMP_SYS(fsync), "temporary pictures written whole"},
    {SCMP_SYS(fdatasync), "temporary pictures written whole"},
    {SCMP_SYS(unlink), "removing a temporary picture; Landlock limits where"},
    {SCMP_SYS(unlinkat), "removing a temporary picture; Landlock limits where"},
    {SCMP_SYS(rename), "a picture written under a temporary name; Landlock limits where"},
    {SCMP_SYS(renameat), "a picture written under a temporary name; Landlock limits where"},
    {SCMP_SYS(renameat2), "a picture written under a temporary name; Landlock limits where"},
    {SCMP_SYS(mkdir), "a folder in the temporary directory; Landlock limits where"},
    {SCMP_SYS(mkdirat), "a folder in the temporary directory; Landlock limits where"},
    {SCMP_SYS(rmdir), "removing it again; Landlock limits where"},
    {SCMP_SYS(fchmod), "mkstemp's temporary files"},
    {SCMP_SYS(umask), "libraries that create files ask for the mask"},
    // The channel to the service: created before the filter, never a new one.
    {SCMP_SYS(recvfrom), "requests on the channel"},
    {SCMP_SYS(sendto), "replies on the channel"},
    {SCMP_SYS(recvmsg), "documents arrive as descriptors on the channel"},
    {SCMP_SYS(sendmsg), "replies on the channel"},
    {SCMP_SYS(poll), "waiting for the next request"},
    {SCMP_SYS(ppoll), "waiting for the next request"},
    {SCMP_SYS(eventfd2), "glib's thread pool (libvips) wakes its threads"},
    {SCMP_SYS(pipe2), "glib's wake-up pipe where eventfd is missing"},
    // Memory.
    {SCMP_SYS(brk), "glibc malloc"},
    {SCMP_SYS(mmap), "glibc malloc, libraries, mapped data files"},
    {SCMP_SYS(munmap), "glibc malloc, libraries, mapped data files"},
    {SCMP_SYS(mremap), "glibc realloc of large blocks"},
    {SCMP_SYS(mprotect), "thread stacks' guard pages, loading libraries"},
    {SCMP_SYS(madvise), "glibc malloc and libvips give memory back"},
    {SCMP_SYS(membarrier), "libstdc++ and OpenMP runtime barriers"},
    // Threads (libvips, OpenMP in Tesseract) and their synchronisation.
    {SCMP_SYS(futex), "every lock and condition variable"},
    {SCMP_SYS(set_robust_list), "glibc registers each new thread"},
    {SCMP_SYS(get_robust_list), "glibc's thread start"},
    {SCMP_SYS(rseq), "glibc registers each new thread"},
    {SCMP_SYS(set_tid_address), "glibc's thread start"},
    {SCMP_SYS(sched_yield), "spinning locks in OpenMP and libvips"},
    {SCMP_SYS(sched_getaffinity), "OpenMP and glib count the processors"},
    {SCMP_SYS(gettid), "thread ids for locks and logs"},
    {SCMP_SYS(getpid), "glibc's raise and the log"},
    {SCMP_SYS(exit), "a thread ends"},
    {SCMP_SYS(exit_group), "the worker ends"},
    {SCMP_SYS(restart_syscall), "a call interrupted by a signal resumes"},
    // Signals to itself (abort, the CPU limit, thread cancellation).
    {SCMP_SYS(rt_sigaction), "signal handlers of glibc, glib and the worker"},
    {SCMP_SYS(rt_sigprocmask), "threads block signals"},
    {SCMP_SYS(rt_sigreturn), "returning from a handler"},
    {SCMP_SYS(sigaltstack), "handlers on their own stack"},
    // Time, randomness, limits.
    {SCMP_SYS(clock_gettime), "deadlines and the log"},
    {SCMP_SYS(clock_getres), "libraries' timers"},
    {SCMP_SYS(gettimeofday), "older time callers"},
    {SCMP_SYS(time), "older time callers"},
    {SCMP_SYS(nanosleep), "back-off in threads"},
    {SCMP_SYS(clock_nanosleep), "back-off in threads"},
    {SCMP_SYS(getrandom), "hash seeds and libstdc++'s random_device"},
    {SCMP_SYS(getrusage), "the CPU time used so far, for the next document's allowance"},
    {SCMP_SYS(times), "CPU time in libraries"},
    {SCMP_SYS(uname), "libraries ask the kernel version"},
    {SCMP_SYS(sysinfo), "libvips sizes its caches to the memory"},
    {SCMP_SYS(getuid), "glib and fontconfig ask who runs them"},
    {SCMP_SYS(geteuid), "glib and fontconfig ask who runs them"},
    {SCMP_SYS(getgid), "glib and fontconfig ask who runs them"},
    {SCMP_SYS(getegid), "glib and fontconfig ask who runs them"},
    {SCMP_SYS(getppid), "glib's thread code"},
    {SCMP_SYS(getpriority), "libgomp reads its priority"},
};

// Calls only an attacker wants: the process is killed on the spot.
const int kFatal[] = {
    SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
    SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(bpf), SCMP_SYS(userfaultfd),
    SCMP_SYS(perf_event_open), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key),
    SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(personality),
    SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load),
    SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module), SCMP_SYS(open_by_handle_at),
    SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_getfd), SCMP_SYS(kcmp), SCMP_SYS(fsopen), SCMP_SYS(fsmount),
    SCMP_SYS(move_mount), SCMP_SYS(open_tree),
};
// clang-format on

void add_rule(scmp_filter_ctx filter, std::uint32_t action, int call, unsigned count = 0,
              scmp_arg_cmp a = {}, scmp_arg_cmp b = {}) {
  int rc = 0;
  if (count == 0)
    rc = seccomp_rule_add(filter, action, call, 0);
  else if (count == 1)
    rc = seccomp_rule_add(filter, action, call, 1, a);
  else
    rc = seccomp_rule_add(filter, action, call, 2, a, b);
  // A call this architecture does not have needs no rule.
  if (rc != 0 && call >= 0) {
    errno = -rc;
    fail(fmt::format("cannot filter system call {}", call));
  }
}

void restrict_system_calls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (!filter) throw std::runtime_error("cannot create the system-call filter");
  struct Releaser {
    scmp_filter_ctx f;
    ~Releaser() { seccomp_release(f); }
  } release{filter};
  for (const auto& allowed : kAllowed) add_rule(filter, SCMP_ACT_ALLOW, allowed.call);
  for (const int call : kFatal) add_rule(filter, SCMP_ACT_KILL_PROCESS, call);

  const auto self = static_cast<std::uint32_t>(getpid());
  // Threads, never processes: libvips and OpenMP start threads, nothing
  // starts a process (fork and vfork are refused by the default).
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  add_rule(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // clone3 is left to the default, ENOSYS: its flags sit in memory the
  // filter cannot read, and glibc falls back to clone.
  // Signals to itself only: abort, pthread_kill and the CPU limit's SIGXCPU.
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0_32(SCMP_CMP_EQ, self));
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0_32(SCMP_CMP_EQ, self));
  // The CPU allowance of the next document, on itself only.
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0_32(SCMP_CMP_EQ, 0));
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(setrlimit), 0);
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0);
  // Thread names (libvips, glib), nothing else of prctl.
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0_32(SCMP_CMP_EQ, PR_SET_NAME));
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0_32(SCMP_CMP_EQ, PR_GET_NAME));
  // Descriptor flags and locks; never F_SETOWN, which would aim SIGIO at
  // another process.
  for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_GETLK, F_SETLK,
                            F_SETLKW})
    add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, SCMP_A1_32(SCMP_CMP_EQ, static_cast<std::uint32_t>(command)));
  // isatty() of the log's standard error; no other device control.
  add_rule(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1_64(SCMP_CMP_EQ, TCGETS));
  // No new connection of any kind: the channel exists already.
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                         SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4)})
    add_rule(filter, SCMP_ACT_ERRNO(EACCES), call);
  if (seccomp_load(filter) != 0) throw std::runtime_error("cannot install the system-call filter");
}

// Landlock and the filter bind the calling thread and those it starts
// later; a thread already running would stay free.
void require_single_thread() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:") && std::stoi(line.substr(8)) != 1)
      throw std::runtime_error("confinement must come before any thread is started");
}

}  // namespace

ConfinementPolicy worker_policy(std::uint64_t memory_mb, const fs::path& temp_directory) {
  ConfinementPolicy policy;
  policy.memory_mb = memory_mb;
  policy.readable = {
      "/usr",                     // libraries loaded lazily (vips modules, gconv), Tesseract's data, fonts
      "/lib", "/lib64",           // the same where /usr is not merged
      "/etc/ld.so.cache",         // the dynamic loader finds lazily loaded libraries
      "/etc/fonts",               // fontconfig's configuration
      "/etc/localtime",           // glibc's local time in the log
      "/proc/self",               // glibc, glib and OpenMP read their own process's files
      "/sys/devices/system/cpu",  // glibc and OpenMP count the processors
      "/sys/devices/system/node", // OpenMP reads the memory layout
      "/dev/urandom",             // libraries seeding without getrandom
  };
  if (const char* tessdata = std::getenv("TESSDATA_PREFIX"); tessdata && *tessdata)
    policy.readable.emplace_back(tessdata);
  policy.writable_files = {"/dev/null"};  // Tesseract's debug output goes nowhere
  policy.writable = temp_directory;
  return policy;
}

bool filesystem_confinement_available() { return landlock_abi() > 0; }

ConfinementResult confine_process(const ConfinementPolicy& policy) {
  require_single_thread();
  rlimit memory{};
  memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(policy.memory_mb) << 20;
  if (setrlimit(RLIMIT_AS, &memory) != 0) fail("cannot limit memory");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("cannot drop privileges");
  ConfinementResult result;
  result.landlock_abi = landlock_abi();
  if (result.landlock_abi > 0) {
    restrict_file_system(policy, result.landlock_abi);
    result.filesystem_confined = true;
    result.file_access = "by Landlock ABI " + std::to_string(result.landlock_abi);
  } else {
    result.file_access = "open (no Landlock)";
  }
  restrict_system_calls();
  return result;
}

}  // namespace kavrel
