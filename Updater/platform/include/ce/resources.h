// Resources compiled into a program: each program defines CeModuleResources, which the
// start-up code hands to WinMain as its instance.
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

// The program's entry point, called by the platform's start-up code.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
