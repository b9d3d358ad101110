/*
 * Starts a child process under a restricted token inside a job object and exchanges bytes with it
 * over a named pipe. The constructor builds job, token and pipe first, creates the child
 * suspended, puts it in the job and only then lets it run. After that the parent's reads and
 * writes use overlapped I/O on its pipe end, while the child's functions block on their standard
 * input handle. A file travels as a handle value: give() duplicates it into the child, the caller
 * sends the number over the pipe, and child_take() turns it back into a handle. The parent's read
 * and write share one event, so only one of them may be in progress on an object at a time.
 */
#include "platform/confined_child.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "platform/command_line.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace kavrel::platform {
namespace {

// Reads the thread's last error, so it has to follow the failed call with no other system call in
// between.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + system_error_text(::GetLastError()));
}

// Sole owner of a kernel handle, with null as the one value for "none". Several system calls fill
// value directly through its address, which must be empty at that point.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  // CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, CreateJobObjectW as
  // null. Folding both into null lets callers test value alone.
  explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value(other.release()) {}
  void reset(HANDLE h = nullptr) {
    if (value) ::CloseHandle(value);
    value = h;
  }
  HANDLE release() {
    HANDLE h = value;
    value = nullptr;
    return h;
  }
};

// Owns a SID that the system allocated with LocalAlloc, hence LocalFree. The structures built from
// it hold only the pointer, so a Sid must outlive the call that uses them.
struct Sid {
  PSID value = nullptr;
  explicit Sid(const wchar_t* text) {
    if (!::ConvertStringSidToSidW(text, &value)) fail("cannot make a security identifier");
  }
  ~Sid() { ::LocalFree(value); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
};

// The job: one process, its memory and processor time, nothing of the
// user's desktop, and gone with the parent (whose handle is the last).
Handle make_job(const ChildLimits& limits) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.value) fail("cannot create the job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  auto& basic = extended.BasicLimitInformation;
  // A limit field below counts only when its flag is set here. DIE_ON_UNHANDLED_EXCEPTION makes a
  // crash end the process without an error dialog that would keep it alive and the parent waiting.
  basic.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME |
                     JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                     JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  basic.ActiveProcessLimit = 1;
  // The unit is 100 nanoseconds: the default 120 seconds become 1,200,000,000.
  basic.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(limits.processor_time.count()) * 10'000'000;
  // Megabytes to bytes: 2048 << 20 is 2,147,483,648.
  extended.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_mb) << 20;
  if (!::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &extended, sizeof extended))
    fail("cannot set the job's limits");
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  if (!::SetInformationJobObject(job.value, JobObjectBasicUIRestrictions, &ui, sizeof ui))
    fail("cannot set the job's restrictions");
  return job;
}

// This process's token, restricted: no privileges, Administrators only to
// deny, every access checked a second time against Everyone, Users and
// RESTRICTED, and low integrity, so that nothing of medium integrity (the
// user's files and processes) can be written.
Handle make_token() {
  Handle own;
  // The restricted token's handle gets the same rights as this one, so later needs are asked for
  // here: TOKEN_ADJUST_DEFAULT to set the integrity level, TOKEN_ASSIGN_PRIMARY to start a process
  // with it.
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own.value))
    fail("cannot open this process's token");
  Sid administrators(L"S-1-5-32-544"), everyone(L"S-1-1-0"), users(L"S-1-5-32-545"), restricted(L"S-1-5-12");
  SID_AND_ATTRIBUTES deny[] = {{administrators.value, 0}};
  SID_AND_ATTRIBUTES restricting[] = {{everyone.value, 0}, {users.value, 0}, {restricted.value, 0}};
  Handle token;
  // The counts 1 and 3 are the lengths of deny and restricting and must change with them.
  if (!::CreateRestrictedToken(own.value, DISABLE_MAX_PRIVILEGE, 1, deny, 0, nullptr, 3, restricting, &token.value))
    fail("cannot restrict the token");
  Sid low(L"S-1-16-4096");
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = low.value;
  if (!::SetTokenInformation(token.value, TokenIntegrityLevel, &label,
                             sizeof label + ::GetLengthSid(low.value)))
    fail("cannot lower the token's integrity");
  return token;
}

// The process id keeps names of different processes apart, and the counter those of calls within
// one process, even when two calls read the same tick. Process 100 at tick 5000 gets a name ending
// in 100-5000-0 on its first call.
std::wstring pipe_name() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return L"\\\\.\\pipe\\kavrel-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(now.QuadPart) + L"-" + std::to_wstring(counter++);
}

}  // namespace

// Members are destroyed in reverse order, so the job handle closes last, after the channel and the
// process handle.
struct ConfinedChild::State {
  Handle job, process, channel, event;
  DWORD id = 0;
};

// If anything here throws, the destructor does not run. The local handles clean up after
// themselves, and the child needs explicit care once it exists.
ConfinedChild::ConfinedChild(const ChildSpec& spec) : state_(std::make_unique<State>()) {
  Handle job = make_job(spec.limits);
  Handle token = make_token();

  // The parent's end is overlapped, so that reads can wait with a deadline;
  // the child's is an ordinary handle it reads and writes as its input. One
  // instance, first of its name, local clients only: nobody else connects.
  const std::wstring name = pipe_name();
  Handle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64 << 10, 64 << 10, 0, nullptr));
  if (!server.value) fail("cannot create the channel");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Opening this end connects the pipe and takes its only instance before the child exists, so no
  // ConnectNamedPipe is needed. This copy closes when the constructor returns, so it does not keep
  // the pipe open after the child has gone.
  Handle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!client.value) fail("cannot open the channel's other end");
  // The log stream: this process's standard error, as a handle of its own.
  Handle log;
  HANDLE error_stream = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error_stream && error_stream != INVALID_HANDLE_VALUE)
    ::DuplicateHandle(::GetCurrentProcess(), error_stream, ::GetCurrentProcess(), &log.value, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);

  // Only these two handles are inherited, whatever else is inheritable here.
  HANDLE inherited[2] = {client.value, log.value};
  // Without a log handle the second entry is null and is left out of the list.
  const DWORD inherited_count = log.value ? 2 : 1;
  // The first call only reports the size needed; its failure is expected.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("cannot prepare the child's attributes");
  // Declared after storage and inherited, so the list is deleted before the memory it uses goes
  // away.
  struct Deleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleter() { ::DeleteProcThreadAttributeList(list); }
  } deleter{attributes};
  // The list keeps a pointer to inherited rather than a copy, so the array must stay in place
  // until the process has been created.
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr))
    fail("cannot limit the child's handles");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = client.value;
  startup.StartupInfo.hStdOutput = log.value;
  startup.StartupInfo.hStdError = log.value;
  startup.lpAttributeList = attributes;

  // A program named without its suffix, as the Linux build names it, is its .exe.
  std::filesystem::path program = spec.program;
  if (!program.has_extension()) program += L".exe";
  std::vector<std::string> all{to_utf8(program.native())};
  all.insert(all.end(), spec.arguments.begin(), spec.arguments.end());
  // CreateProcessAsUserW may write into the command line, so it needs a mutable string of its own.
  std::wstring command_line = to_wide(windows_command_line(all));
  std::wstring block;
  if (spec.environment) {
    // Builds the block the system expects: each entry ends with a null and one more null ends the
    // block, as in A=1, null, B=2, null, null.
    for (const auto& [variable, value] : *spec.environment) {
      block += to_wide(variable + "=" + value);
      block.push_back(L'\0');
    }
    // Without SystemRoot a Windows process cannot load the system's own
    // libraries (sockets, cryptography): every child keeps it.
    const bool has_root = std::any_of(spec.environment->begin(), spec.environment->end(), [](const auto& entry) {
      // Variable names ignore case on Windows, so an entry named SYSTEMROOT counts as present too.
      return ::CompareStringOrdinal(to_wide(entry.first).c_str(), -1, L"SystemRoot", -1, TRUE) == CSTR_EQUAL;
    });
    wchar_t root[MAX_PATH];
    // Returns 0 when the variable is unset and the size needed when the buffer is too small, so
    // just a length between those bounds means root was filled.
    const DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (!has_root && length > 0 && length < MAX_PATH) {
      block += L"SystemRoot=";
      block += root;
      block.push_back(L'\0');
    }
    block.push_back(L'\0');
  }
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job: it runs no instruction unconfined.
  if (!::CreateProcessAsUserW(token.value, program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                                  CREATE_NO_WINDOW,
                              spec.environment ? block.data() : nullptr, nullptr, &startup.StartupInfo, &process))
    fail("cannot start " + to_utf8(program.native()));
  Handle thread(process.hThread);
  state_->process.reset(process.hProcess);
  state_->id = process.dwProcessId;
  // A child outside the job would not be ended by the job's closing, so it is terminated here,
  // still suspended. The error is saved first because TerminateProcess may overwrite it before
  // fail() reads it.
  if (!::AssignProcessToJobObject(job.value, process.hProcess)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.hProcess, 1);
    ::SetLastError(error);
    fail("cannot put the child in its job");
  }
  ::ResumeThread(thread.value);
  state_->job.reset(job.release());
  state_->channel.reset(server.release());
  // Manual reset, as overlapped operations expect; read and write reset it before each operation.
  state_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Gives the child up to 200 milliseconds to notice the closed channel and end with its own exit
// code.
ConfinedChild::~ConfinedChild() {
  if (!state_) return;
  // Closing the channel ends an idle child; a busy one is killed.
  state_->channel.reset();
  if (state_->process.value) ::WaitForSingleObject(state_->process.value, 200);
  kill();
}

// Returns once every byte is written, which can wait without limit for a child that does not read.
// Empty data sends nothing and gives true.
bool ConfinedChild::write(std::string_view data) {
  if (!state_->channel.value) return false;
  while (!data.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = state_->event.value;
    ::ResetEvent(overlapped.hEvent);
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so data goes in pieces of at most 1 MiB: 2.5 MiB take at
    // least three rounds.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(state_->channel.value, data.data(), chunk, &written, &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;
      // Waiting here also keeps overlapped and data alive until the system has finished with them.
      if (!::GetOverlappedResult(state_->channel.value, &overlapped, &written, TRUE)) return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

// Collects pieces until size bytes are there, since a byte pipe hands over whatever is available.
// After kClosed, out still has its full size, so its length does not tell how much arrived.
ChannelStatus ConfinedChild::read(std::size_t size, std::string& out,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  out.assign(size, '\0');
  if (!state_->channel.value) return ChannelStatus::kClosed;
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = state_->event.value;
    ::ResetEvent(overlapped.hEvent);
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 20));
    if (!::ReadFile(state_->channel.value, out.data() + got, chunk, &count, &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING) return ChannelStatus::kClosed;
      DWORD wait_ms = INFINITE;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        // A deadline already past gives 0, which still picks up a read that has just completed.
        wait_ms = static_cast<DWORD>(std::max<long long>(0, left.count()));
      }
      if (::WaitForSingleObject(overlapped.hEvent, wait_ms) == WAIT_TIMEOUT) {
        ::CancelIoEx(state_->channel.value, &overlapped);
        // What arrived before the cancel counts.
        if (!::GetOverlappedResult(state_->channel.value, &overlapped, &count, TRUE)) count = 0;
        // The cancelled read has fully ended by now, so the system no longer writes into out and
        // it may be resized. With 4 bytes from earlier rounds and 2 from this one, out keeps 6.
        out.resize(got + count);
        return ChannelStatus::kTimedOut;
      }
      if (!::GetOverlappedResult(state_->channel.value, &overlapped, &count, FALSE)) return ChannelStatus::kClosed;
    }
    if (count == 0) return ChannelStatus::kClosed;
    got += count;
  }
  return ChannelStatus::kOk;
}

// The number means something only inside the child, which then owns the duplicate. It carries the
// same access as the caller's handle, so that handle should be opened with no more than the child
// needs.
std::uint64_t ConfinedChild::give(NativeHandle handle) {
  HANDLE remote = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), state_->process.value, &remote, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
    fail("cannot give the child the file");
  return reinterpret_cast<std::uintptr_t>(remote);
}

// The limit counts from the child's start, so the time used is added: 3 seconds used and 10 more
// give 130,000,000 units, or 13 seconds. If a query fails, the earlier limit stays.
void ConfinedChild::allow_processor_time(std::chrono::seconds more) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION used{};
  if (!::QueryInformationJobObject(state_->job.value, JobObjectBasicAccountingInformation, &used, sizeof used,
                                   nullptr))
    return;
  // Setting the limits replaces the whole structure, so the current one is read first to keep the
  // flags, the memory ceiling and the process count.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  if (!::QueryInformationJobObject(state_->job.value, JobObjectExtendedLimitInformation, &extended,
                                   sizeof extended, nullptr))
    return;
  // The job holds one process: its user time so far is the job's.
  extended.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
      used.TotalUserTime.QuadPart + static_cast<LONGLONG>(more.count()) * 10'000'000;
  ::SetInformationJobObject(state_->job.value, JobObjectExtendedLimitInformation, &extended, sizeof extended);
}

// Can be called again, as the process handle stays open until destruction. Status 1 stands in when
// there is no process or its code cannot be read.
std::uint32_t ConfinedChild::wait() {
  if (!state_->process.value) return 1;
  ::WaitForSingleObject(state_->process.value, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(state_->process.value, &status);
  return status;
}

// TerminateProcess only starts the ending, so the wait makes sure the child is gone on return. A
// child that had already ended keeps its own exit code.
void ConfinedChild::kill() {
  if (!state_ || !state_->process.value) return;
  ::TerminateProcess(state_->process.value, 1);
  ::WaitForSingleObject(state_->process.value, INFINITE);
}

std::uint32_t ConfinedChild::process_id() const { return state_->id; }

ChildExit exit_info(std::uint32_t status) {
  ChildExit out;
  // Exception codes (NTSTATUS errors) are how a crashed process ends.
  if ((status & 0xF0000000u) == 0xC0000000u) {
    out.kind = ChildExit::Kind::kCrashed;
    // Status 0xC0000005 gives "exception 0xC0000005", 21 characters with the final null, so 32 are
    // enough.
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(status));
    out.crash = text;
    return out;
  }
  out.code = status;
  return out;
}

// The handle stays owned by the process; child_write and child_read fetch the same one on each
// call.
NativeHandle child_channel() { return reinterpret_cast<NativeHandle>(::GetStdHandle(STD_INPUT_HANDLE)); }

// The job ends the child with its parent, and nothing but the channel and
// the log stream was inherited.
bool child_start() { return true; }

// The child's end was opened without the overlapped flag, so these calls simply block and need no
// event.
bool child_write(std::string_view data) {
  const HANDLE channel = ::GetStdHandle(STD_INPUT_HANDLE);
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(channel, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// Blocks until size bytes have come, with no deadline. When the parent closes its end, ReadFile
// fails and the result is kClosed, which is how an idle child learns that it should end.
ChannelStatus child_read(std::size_t size, std::string& out) {
  const HANDLE channel = ::GetStdHandle(STD_INPUT_HANDLE);
  out.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 20));
    if (!::ReadFile(channel, out.data() + got, chunk, &count, nullptr) || count == 0) return ChannelStatus::kClosed;
    got += count;
  }
  return ChannelStatus::kOk;
}

NativeHandle child_take(std::uint64_t number) {
  // Only a file handle counts: a number that names anything else (or
  // nothing) is no document.
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  // The channel itself is a pipe, not a disk file, so its number is refused as well.
  if (number == 0 || ::GetFileType(handle) != FILE_TYPE_DISK) return -1;
  return reinterpret_cast<NativeHandle>(handle);
}

// Skips null and the -1 that child_take returns for "none", so its result can be passed on
// unchecked.
void close_handle(NativeHandle handle) {
  if (handle != -1 && handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace kavrel::platform
