// The progress screen: five pictures composed off-screen and painted in one transfer.
#pragma once

#include "ce/ce.h"
#include "screen/HMemDC.h"

#define ANIMATION_TIMER_ID 101
#define ANIMATION_PERIOD_MS 500
#define PROGRESS_IMAGE_COUNT 5

struct ProgressImage {
    LPCWSTR fileName;
    RECT rect;
};

// The off-screen image each paint composes the screen in: a memory DC with an 800x480 bitmap.
struct BACKBUFFER {
    HDC hDC;
    HBITMAP hBitmap;
};
// The five pictures of the screen, in drawing order: background, central picture, gauge frames.
extern const ProgressImage ProgressImages[PROGRESS_IMAGE_COUNT];

// The screen's state (the back buffer, the five surfaces, the gauge frame) is made once for the
// progress window and kept to the end of the process; it lives in ProgressScreen.cpp and is read
// through the functions below. Failures of the screen go to the kernel debug output only and
// never stop the run: a part that could not be made is left out of every paint.

// Makes BackBuffer, an 800x480 memory DC compatible with window's, replacing an earlier one.
void CreateBackBuffer(HWND window);
// Loads the five pictures of IMAGE_FOLDER as surfaces at their places (replacing earlier ones)
// and starts the gauge at its first frame. A picture that does not load leaves an invalid
// surface; one that cannot even be made (no memory) leaves none.
void LoadProgressImages();
// Composes background, central picture and the current gauge frame (or, when that frame did not
// load, the nearest loaded one before it in the cycle) in the back buffer and transfers the
// whole screen to window in one BitBlt.
void PaintProgress(HWND window);
// Moves the gauge one frame on (wrapping after the third at the next paint) and asks for a
// paint; the background is not erased first.
void AdvanceGauge(HWND window);

// The gauge frame the next paint shows (0 to 2 after a paint).
BYTE GetGaugeFrame();
// Surface index of ProgressImages, or NULL when it could not be made or index is out of range.
const HMemDC* GetProgressSurface(int index);
