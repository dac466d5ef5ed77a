// Strings and icons compiled into the program. Its HINSTANCE points at its ModuleResources.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/process_wide.h"
#include "ce/errors.h"
#include "ce/resources.h"
#include "ce/window.h"
#include "gdi/gdi_objects.h"

namespace {

// Icons loaded so far, by module and number.
struct LoadedIcons {
    std::mutex mutex;
    std::map<std::pair<const void*, UINT>, HICON> icons;
};

const ce::ModuleResources* ResourcesOf(HINSTANCE hInstance) {
    return reinterpret_cast<const ce::ModuleResources*>(hInstance);
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    const ce::ModuleResources* res = ResourcesOf(hInstance);
    if (!res || !lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const ce::StringResource& s : res->strings) {
        if (s.id != uID || !s.text) continue;
        const std::u16string_view text(s.text);
        if (cchBufferMax == 0) {
            // The device's way of lending the resource itself: a read-only pointer to it.
            *reinterpret_cast<const WCHAR**>(lpBuffer) = s.text;
            return static_cast<int>(text.size());
        }
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(cchBufferMax) - 1);
        std::copy_n(text.begin(), n, lpBuffer);
        lpBuffer[n] = 0;
        return static_cast<int>(n);
    }
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    const ce::ModuleResources* res = ResourcesOf(hInstance);
    // Icons are named by number only here.
    if (!res || !IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const UINT id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(lpIconName));
    // Loading the same icon again gives the same handle, as for the device's shared icons.
    LoadedIcons& loaded = ce::base::ProcessWide<LoadedIcons>();
    std::lock_guard lock(loaded.mutex);
    if (auto it = loaded.icons.find({res, id}); it != loaded.icons.end()) return it->second;
    for (const ce::IconResource& icon : res->icons) {
        if (icon.id != id || icon.width <= 0 || icon.height <= 0 || !icon.bgr) continue;
        ce::gdi::IconImage image;
        image.width = icon.width;
        image.height = icon.height;
        image.argb.resize(static_cast<std::size_t>(icon.width) * icon.height);
        for (std::size_t i = 0; i < image.argb.size(); ++i) {
            const std::uint8_t* p = icon.bgr + 3 * i;
            image.argb[i] =
                0xFF000000u | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
        }
        HICON h = ce::gdi::RegisterIcon(std::move(image));
        loaded.icons.emplace(std::pair{static_cast<const void*>(res), id}, h);
        return h;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}
