// Resources compiled into a program: each program defines CeModuleResources, which the
// start-up code hands to WinMain as its instance, and the calls that load them.
#pragma once

#include <cstdint>
#include <span>

#include "ce/types.h"

namespace ce {

struct StringResource {
    UINT id;
    const WCHAR* text;
};

// A 24-bit icon: width * height pixels, rows top to bottom, each pixel B, G, R.
struct IconResource {
    UINT id;
    int width;
    int height;
    const std::uint8_t* bgr;
};

struct ModuleResources {
    std::span<const StringResource> strings;
    std::span<const IconResource> icons;
};

}  // namespace ce

// Defined by each program; the platform's start-up code points its HINSTANCE at it.
extern const ce::ModuleResources CeModuleResources;

// hInstance points at the resources above (MAKEINTRESOURCE is in ce/window.h, as the class
// atoms take it too).
// The string's length, copied and cut to fit with a terminator; with cchBufferMax 0, lpBuffer
// receives a read-only pointer to the resource itself. 0 with ERROR_RESOURCE_NAME_NOT_FOUND for an
// unknown id.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// Icons are named by number only; loading one again gives the same handle. Null with
// ERROR_RESOURCE_NAME_NOT_FOUND for an unknown one.
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);

// The program's entry point, called by the platform's start-up code.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
