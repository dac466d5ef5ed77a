// Inside the platform: the one COM class it provides, for CoCreateInstance.
#pragma once

#include "ce/com.h"

namespace ce::imaging {

// A new imaging factory asked for riid (IID_IImagingFactory or IID_IUnknown), or E_NOINTERFACE.
HRESULT CreateImagingFactory(REFIID riid, void** ppv);

}  // namespace ce::imaging
