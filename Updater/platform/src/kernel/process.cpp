// Starting device programs as host processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "ce/errors.h"
#include "ce/process.h"
#include "files/device_lookup.h"
#include "base/trace.h"
#include "base/win32_error.h"

extern char** environ;

using ce::host::UniqueFd;

namespace {

// Whether the start of a file makes it something the host can run.
bool LooksRunnable(int fd) {
    unsigned char head[4] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return true;
    return n >= 2 && head[0] == '#' && head[1] == '!';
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

// Runs `path` in a grandchild whose parent exits at once, so init reaps it and no zombie is
// left here whatever SIGCHLD does. The grandchild reports a failed exec through a pipe that
// closes on a successful one; 0 or an errno value.
int Spawn(const std::string& path, DWORD& pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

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
            ::execve(path.c_str(), argv, environ);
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

DWORD Start(LPCWSTR application, DWORD& pid) {
    if (!application) return ERROR_INVALID_PARAMETER;
    ce::host::Lookup l;
    if (DWORD err = ce::host::LookUp(application, l)) return err;
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    if (l.isRoot || S_ISDIR(l.st.st_mode)) return ERROR_ACCESS_DENIED;
    UniqueFd fd(ce::host::OpenInRoot(l.root.Get(), l.rel, O_RDONLY));
    if (!fd.Valid()) return ce::host::Win32FromErrno(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return ce::host::Win32FromErrno(errno);
    if (!S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ||
        !LooksRunnable(fd.Get()))
        return ERROR_BAD_EXE_FORMAT;
    // The host path that the descriptor reached inside the root: links are already resolved,
    // so starting it cannot leave the root.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return ERROR_FILENAME_EXCED_RANGE;
    target.resize(static_cast<std::size_t>(n));
    const int err = Spawn(target, pid);
    if (err == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
    if (err == ENOENT) return ERROR_BAD_EXE_FORMAT;  // a "#!" naming a missing interpreter
    return err ? ce::host::Win32FromErrno(err) : 0;
}

}  // namespace

// Caveats: the program gets no arguments (lpCommandLine is only traced) and the environment of
// this process; creation flags, current folder and startup info are ignored. The handles
// returned are null: nothing needs closing and nothing can be waited for.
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
    ce::trace::Call("CreateProcessW",
                    {ce::trace::Path(lpApplicationName), ce::trace::Path(lpCommandLine)});
    DWORD pid = 0;
    if (DWORD err = Start(lpApplicationName, pid)) {
        SetLastError(err);
        return FALSE;
    }
    if (lpProcessInformation) *lpProcessInformation = PROCESS_INFORMATION{nullptr, nullptr, pid, 0};
    return TRUE;
}
