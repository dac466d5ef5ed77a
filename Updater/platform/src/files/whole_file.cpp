#include "files/whole_file.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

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
    std::unique_ptr<File> file;
    Status st;
    if (int err = lookup.store->OpenFile(lookup.rel, O_RDONLY, 0, file, &st))
        return base::Win32FromErrno(err);
    if (st.size > maxBytes) return ERROR_OUTOFMEMORY;
    bytes.resize(static_cast<std::size_t>(st.size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = file->Read(bytes.data() + done, bytes.size() - done);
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
