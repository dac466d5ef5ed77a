// Presenting a window's pixels: through a shared memory segment where the server offers one,
// else as a plain image request.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "display/x11/x11_backend.h"

namespace ce::display::x11 {

void X11Backend::Present(std::uintptr_t native, const std::uint32_t* pixels, int width,
                         int height) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    if (!directPixels_ || width <= 0 || height <= 0) return;
    auto it = own_.find(native);
    if (it == own_.end()) return;
    Own& o = it->second;
    if (!o.gc) o.gc = XCreateGC(dpy_, native, 0, nullptr);
    if (shm_ && PrepareShm(o, width, height)) {
        std::memcpy(o.image->data, pixels, static_cast<std::size_t>(width) * height * 4);
        XShmPutImage(dpy_, native, o.gc, o.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                     static_cast<unsigned>(height), False);
        // The segment is reused by the next frame: the server must be done with it.
        XSync(dpy_, False);
        return;
    }
    XImage* image =
        XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (!image) return;
    XPutImage(dpy_, native, o.gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    image->data = nullptr;  // the pixels are the caller's
    XDestroyImage(image);
    XFlush(dpy_);
}

bool X11Backend::PrepareShm(Own& o, int width, int height) {
    if (o.image && o.image->width == width && o.image->height == height) return true;
    ReleaseImage(o);
    XImage* image =
        XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &o.shm,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    o.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (o.shm.shmid < 0 || image->bytes_per_line != width * 4) {
        if (o.shm.shmid >= 0) shmctl(o.shm.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        shm_ = false;
        return false;
    }
    void* segment = shmat(o.shm.shmid, nullptr, 0);
    if (segment == reinterpret_cast<void*>(-1)) {  // no room for it: plain image requests
        shmctl(o.shm.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return false;
    }
    o.shm.shmaddr = image->data = static_cast<char*>(segment);
    o.shm.readOnly = False;
    if (!XShmAttach(dpy_, &o.shm)) {
        shmdt(o.shm.shmaddr);
        shmctl(o.shm.shmid, IPC_RMID, nullptr);
        image->data = nullptr;
        XDestroyImage(image);
        shm_ = false;
        return false;
    }
    XSync(dpy_, False);
    // Marked for removal now: the segment goes once both sides let go, even after a crash.
    shmctl(o.shm.shmid, IPC_RMID, nullptr);
    o.image = image;
    return true;
}

void X11Backend::ReleaseImage(Own& o) {
    if (o.image) {
        XShmDetach(dpy_, &o.shm);
        XSync(dpy_, False);
        shmdt(o.shm.shmaddr);
        o.image->data = nullptr;
        XDestroyImage(o.image);
        o.image = nullptr;
    }
}

}  // namespace ce::display::x11
