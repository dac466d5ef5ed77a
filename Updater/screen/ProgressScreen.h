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

extern const ProgressImage ProgressImages[PROGRESS_IMAGE_COUNT];
extern HMemDC* Surfaces[PROGRESS_IMAGE_COUNT];
extern BACKBUFFER BackBuffer;
extern BYTE GaugeFrame;

void CreateBackBuffer(HWND window);
void LoadProgressImages();
void PaintProgress(HWND window);
void AdvanceGauge(HWND window);
