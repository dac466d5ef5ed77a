#include "files/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/win32_error.h"
#include "ce/errors.h"
#include "files/device_lookup.h"

namespace ce::files {

DWORD ReadWholeFile(std::u16string_view devicePath, std::size_t maxBytes,
                    std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    Lookup lookup;
    if (DWORD error = LookUp(devicePath, lookup)) return error;
    if (!lookup.exists) return ERROR_FILE_NOT_FOUND;
    base::UniqueFd fd(OpenFileInRoot(lookup.root.Get(), lookup.rel, O_RDONLY));
    if (!fd.Valid()) return base::Win32FromErrno(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return base::Win32FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return ERROR_OUTOFMEMORY;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.clear();
            return base::Win32FromErrno(errno);
        }
        if (n == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return 0;
}

}  // namespace ce::files
