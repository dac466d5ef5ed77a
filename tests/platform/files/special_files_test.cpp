// The device has only files and folders. Whatever else may stand in the tree - a FIFO, a socket,
// a device node - is refused at once by every call that would read or write it: none of them
// waits for a peer that never comes or reads without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "ce/ce.h"
#include "device_fixture.h"
#include "patience.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeviceTest;

struct Kind {
    const char* name;               // also the case's name
    bool (*make)(const fs::path&);  // false when this host cannot make one
};

bool MakeFifo(const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }

bool MakeSocket(const fs::path& p) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (p.native().size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(address.sun_path, p.c_str());
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0) ::close(s);  // the name stays
    return bound;
}

// The host's endless source of zero bytes.
bool MakeZeroDevice(const fs::path& p) {
    return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

const Kind kKinds[] = {{"Fifo", MakeFifo}, {"Socket", MakeSocket}, {"ZeroDevice", MakeZeroDevice}};

// What each call that opens a device file must answer for a special file: false when it let it
// through.
struct Place {
    const char* name;
    bool (*refused)(LPCWSTR path);
};

bool CopyRefused(LPCWSTR path) {
    SetLastError(0xdeadbeef);
    return !CopyFileW(path, u"\\D\\copy.bin", FALSE) && GetLastError() == ERROR_ACCESS_DENIED &&
           GetFileAttributesW(u"\\D\\copy.bin") == INVALID_FILE_ATTRIBUTES;
}

bool OpenRefused(LPCWSTR path, const char* mode) {
    std::string ansi;
    for (const char16_t* p = path; *p; ++p) ansi += static_cast<char>(*p);
    ce::FILE* f = ce::fopen(ansi.c_str(), mode);
    if (!f) return true;
    ce::fclose(f);
    return false;
}

bool StartRefused(LPCWSTR path) {
    SetLastError(0xdeadbeef);
    return !CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                           nullptr) &&
           GetLastError() == ERROR_BAD_EXE_FORMAT;
}

bool SoundRefused(LPCWSTR path) { return !PlaySoundW(path, nullptr, SND_ASYNC); }

bool PictureRefused(LPCWSTR path) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // each call runs on a thread of its own
    IImagingFactory* factory = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IImagingFactory, reinterpret_cast<void**>(&factory))))
        return false;
    IImage* image = nullptr;
    const HRESULT hr = factory->CreateImageFromFile(path, &image);
    if (image) image->Release();
    factory->Release();
    return FAILED(hr);
}

const Place kPlaces[] = {
    {"copied (a staged file)", CopyRefused},
    {"read as text (patch_list.txt)", [](LPCWSTR p) { return OpenRefused(p, "r"); }},
    {"appended to (the log file)", [](LPCWSTR p) { return OpenRefused(p, "a"); }},
    {"started (a RUN target)", StartRefused},
    {"played (a sound cue)", SoundRefused},
    {"opened as a picture", PictureRefused},
};

class SpecialFiles : public DeviceTest, public testing::WithParamInterface<Kind> {
  protected:
    static void SetUpTestSuite() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

TEST_P(SpecialFiles, AreRefusedAtOnceWhereverTheyStand) {
    const Kind& kind = GetParam();
    MakeDir("\\S");
    MakeDir("\\D");
    const fs::path special = Host("\\S\\special");
    if (!kind.make(special)) GTEST_SKIP() << "this host cannot make one: " << std::strerror(errno);
    // Written as on disk (opened at once) and in another case (found by the lookup).
    for (LPCWSTR path : {u"\\S\\special", u"\\s\\SPECIAL"}) {
        for (const Place& place : kPlaces) {
            SCOPED_TRACE(std::string(place.name) + ", " +
                         (path[1] == u'S' ? "as on disk" : "in another case"));
            auto call = std::async(std::launch::async, place.refused, path);
            if (call.wait_for(testing_support::Patience()) != std::future_status::ready) {
                ADD_FAILURE() << "still blocked after " << testing_support::Patience().count()
                              << " s";
                // A peer for the FIFO lets the call go on, so the test can end.
                const int peer = ::open(special.c_str(), O_RDWR | O_NONBLOCK);
                call.wait();
                if (peer >= 0) ::close(peer);
            }
            EXPECT_TRUE(call.get()) << "let through";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFiles, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& c) { return c.param.name; });

}  // namespace
