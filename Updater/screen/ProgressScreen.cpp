#include "screen/ProgressScreen.h"

#include <string.h>

#include <new>

#include "patch/UpdateLayout.h"

#define SCREEN_WIDTH 800
#define SCREEN_HEIGHT 480
#define GAUGE_FIRST_SURFACE 2
#define GAUGE_FRAME_COUNT 3

const ProgressImage ProgressImages[PROGRESS_IMAGE_COUNT] = {
    {TEXT("update_bg.jpg"), {0, 0, 800, 480}},
    {TEXT("autoupdate_img.jpg"), {114, 109, 677, 329}},
    {TEXT("update_gage_01.jpg"), {128, 343, 674, 359}},
    {TEXT("update_gage_02.jpg"), {128, 343, 674, 359}},
    {TEXT("update_gage_03.jpg"), {128, 343, 674, 359}},
};

static HMemDC* Surfaces[PROGRESS_IMAGE_COUNT] = {NULL, NULL, NULL, NULL, NULL};
static BACKBUFFER BackBuffer = {NULL, NULL};
static BYTE GaugeFrame = 0;

BYTE GetGaugeFrame() { return GaugeFrame; }

const HMemDC* GetProgressSurface(int index) {
    if (index < 0 || index >= PROGRESS_IMAGE_COUNT) return NULL;
    return Surfaces[index];
}

void CreateBackBuffer(HWND window) {
    PAINTSTRUCT ps;
    memset(&ps, 0, sizeof(ps));
    HDC hDC = BeginPaint(window, &ps);

    if (BackBuffer.hDC != NULL) DeleteDC(BackBuffer.hDC);
    if (BackBuffer.hBitmap != NULL) DeleteObject(reinterpret_cast<HGDIOBJ>(BackBuffer.hBitmap));
    BackBuffer.hDC = CreateCompatibleDC(hDC);
    BackBuffer.hBitmap = CreateCompatibleBitmap(hDC, SCREEN_WIDTH, SCREEN_HEIGHT);
    SelectObject(BackBuffer.hDC, reinterpret_cast<HGDIOBJ>(BackBuffer.hBitmap));

    EndPaint(window, &ps);
}

void LoadProgressImages() {
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hr)) NKDbgPrintfW(TEXT("[Card App] CoInitialize Failed!\r\n"));

    HDC hScreenDC = GetDC(NULL);
    for (int i = 0; i < PROGRESS_IMAGE_COUNT; i++) {
        delete Surfaces[i];
        const RECT& rc = ProgressImages[i].rect;
        Surfaces[i] =
            new (std::nothrow) HMemDC(hScreenDC, TEXT(IMAGE_FOLDER), ProgressImages[i].fileName,
                                      rc.left, rc.top, rc.right, rc.bottom);
    }
    ReleaseDC(NULL, hScreenDC);
    GaugeFrame = 0;

    // Only a start that succeeded is ours to end; ending one that failed would take COM away
    // from whoever started it on this thread first.
    if (SUCCEEDED(hr)) CoUninitialize();
}

static BOOL IsDrawable(const HMemDC* pSurface) { return pSurface != NULL && pSurface->IsValid(); }

// One surface into the back buffer at its place; a surface that never loaded is left out and
// the buffer keeps what was drawn there before.
static void DrawSurface(const HMemDC* pSurface) {
    if (!IsDrawable(pSurface)) return;
    const RECT& rc = pSurface->GetRect();
    BitBlt(BackBuffer.hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
           pSurface->GetMemDC(), 0, 0, SRCCOPY);
}

void PaintProgress(HWND window) {
    PAINTSTRUCT ps;
    memset(&ps, 0, sizeof(ps));
    HDC hDC = BeginPaint(window, &ps);

    DrawSurface(Surfaces[0]);
    DrawSurface(Surfaces[1]);
    if (GaugeFrame > GAUGE_FRAME_COUNT - 1) GaugeFrame = 0;
    // The background has just covered the gauge's place, so a frame that did not load is
    // stood in for by the nearest one before it in the cycle: the gauge keeps its last picture
    // instead of vanishing for a tick.
    for (int nBack = 0; nBack < GAUGE_FRAME_COUNT; nBack++) {
        int nFrame = (GaugeFrame + GAUGE_FRAME_COUNT - nBack) % GAUGE_FRAME_COUNT;
        if (IsDrawable(Surfaces[GAUGE_FIRST_SURFACE + nFrame])) {
            DrawSurface(Surfaces[GAUGE_FIRST_SURFACE + nFrame]);
            break;
        }
    }

    // The whole screen in one transfer, so no half-composed picture is ever seen.
    BitBlt(hDC, 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, BackBuffer.hDC, 0, 0, SRCCOPY);

    EndPaint(window, &ps);
}

void AdvanceGauge(HWND window) {
    GaugeFrame++;
    InvalidateRect(window, NULL, FALSE);
}
