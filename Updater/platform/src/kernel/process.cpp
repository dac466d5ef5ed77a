// Starting device programs as host processes, or, on a virtual device, recording them.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/errors.h"
#include "ce/host/faults.h"
#include "ce/host/programs.h"
#include "ce/process.h"
#include "base/process_wide.h"
#include "base/unique_fd.h"
#include "files/device_lookup.h"
#include "base/trace.h"
#include "base/win32_error.h"

extern char** environ;

using ce::base::UniqueFd;

namespace {

enum class Kind { NotRunnable, Binary, Script };

// What the start of a file makes it for the host.
Kind KindOf(ce::files::File& file) {
    unsigned char head[4] = {};
    const ssize_t n = file.ReadAt(head, sizeof head, 0);
    if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return Kind::Binary;
    if (n >= 2 && head[0] == '#' && head[1] == '!') return Kind::Script;
    return Kind::NotRunnable;
}

bool ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One message of the child processes, written at once so that the two never interleave.
void Report(int fd, char tag, int value) {
    char message[1 + sizeof value];
    message[0] = tag;
    std::memcpy(message + 1, &value, sizeof value);
    [[maybe_unused]] ssize_t n = ::write(fd, message, sizeof message);
}

// The kernel's own form of a signal action, handler first (the C library's differs).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Runs the program open as `program` in a grandchild whose parent exits at once, so init reaps
// it and no zombie is left here whatever SIGCHLD does. The program is started from that
// descriptor, never from a path looked up again, so what was found inside the root is what
// runs. The grandchild reports a failed exec through a pipe that closes on a successful one;
// 0 or an errno value.
int Spawn(int program, Kind kind, const std::string& name, DWORD& pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};

    const pid_t middle = ::fork();
    if (middle < 0) return errno;
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // This process ignores host signals for its own sake; the program starts with every
            // default, also for the C library's own two, which its sigaction() does not touch
            // and its posix_spawn() leaves ignored: straight to the kernel.
            const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
            for (int s = 1; s < NSIG; ++s)
                if (s != SIGKILL && s != SIGSTOP)
                    ::syscall(SYS_rt_sigaction, s, &byDefault, nullptr, sizeof byDefault.mask);
            // An interpreter reads its script as /dev/fd/N: that descriptor stays open for it.
            if (kind == Kind::Script) ::fcntl(program, F_SETFD, 0);
            ::execveat(program, "", argv, environ, AT_EMPTY_PATH);
            Report(fds[1], 'E', errno);
            ::_exit(127);
        }
        if (child > 0) Report(fds[1], 'P', child);
        ::_exit(child > 0 ? 0 : 1);
    }
    writeEnd.Reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EAGAIN;
    // Messages: the middle's "P" + pid, and the grandchild's "E" + errno if its exec failed.
    int result = 0;
    char tag = 0;
    int value = 0;
    while (ReadAll(readEnd.Get(), &tag, 1) && ReadAll(readEnd.Get(), &value, sizeof value)) {
        if (tag == 'P')
            pid = static_cast<DWORD>(value);
        else if (tag == 'E')
            result = value;
    }
    return result;
}

// The host path that the descriptor reached inside the root, as the program's own name.
std::string NameOf(int fd) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return "program";
    target.resize(static_cast<std::size_t>(n));
    return target;
}

struct Started {
    std::mutex mutex;
    std::vector<ce::host::StartedProgram> programs;
    DWORD nextId = 0x1000;  // the device's own process ids are small multiples of four
};

// A virtual device starts nothing: the program is recorded with an id of its own.
DWORD Record(LPCWSTR application, LPCWSTR commandLine) {
    Started& started = ce::base::ProcessWide<Started>();
    std::lock_guard lock(started.mutex);
    const DWORD pid = started.nextId;
    started.nextId += 4;
    started.programs.push_back(
        {application, commandLine ? std::u16string(commandLine) : std::u16string(), pid});
    return pid;
}

DWORD Start(LPCWSTR application, LPCWSTR commandLine, DWORD& pid) {
    if (!application) return ERROR_INVALID_PARAMETER;
    ce::files::Lookup l;
    if (DWORD err = ce::files::LookUp(application, l)) return err;
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    if (l.isRoot || l.st.IsFolder()) return ERROR_ACCESS_DENIED;
    if (!l.st.IsFile()) return ERROR_BAD_EXE_FORMAT;
    std::unique_ptr<ce::files::File> file;
    ce::files::Status st;
    if (int err = l.store->OpenFile(l.rel, O_RDONLY, 0, file, &st))
        return ce::base::Win32FromErrno(err);
    const Kind kind = KindOf(*file);
    if (!(st.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) || kind == Kind::NotRunnable)
        return ERROR_BAD_EXE_FORMAT;
    ce::host::ReportMutation("CreateProcessW, found, before the start");
    if (l.store->Virtual()) {
        pid = Record(application, commandLine);
        return 0;
    }
    const int fd = file->HostFd();
    const int err = Spawn(fd, kind, NameOf(fd), pid);
    if (err == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
    if (err == ENOENT) return ERROR_BAD_EXE_FORMAT;  // a "#!" naming a missing interpreter
    return err ? ce::base::Win32FromErrno(err) : 0;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    (void)bInheritHandles;
    (void)dwCreationFlags;
    (void)lpEnvironment;
    (void)lpCurrentDirectory;
    (void)lpStartupInfo;
    ce::base::TraceCall("CreateProcessW", {ce::base::TracePath(lpApplicationName),
                                           ce::base::TracePath(lpCommandLine)});
    DWORD pid = 0;
    if (DWORD err = Start(lpApplicationName, lpCommandLine, pid)) {
        SetLastError(err);
        return FALSE;
    }
    if (lpProcessInformation) *lpProcessInformation = PROCESS_INFORMATION{nullptr, nullptr, pid, 0};
    return TRUE;
}

namespace ce::host {

std::vector<StartedProgram> StartedPrograms() {
    Started& started = base::ProcessWide<Started>();
    std::lock_guard lock(started.mutex);
    return started.programs;
}

void ClearStartedPrograms() {
    Started& started = base::ProcessWide<Started>();
    std::lock_guard lock(started.mutex);
    started.programs.clear();
}

}  // namespace ce::host
