// The part of COM that the imaging interfaces need.
#pragma once

#include "ce/types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using REFCLSID = const CLSID&;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFu))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154u))
#define CO_E_NOTINITIALIZED (static_cast<HRESULT>(0x800401F0u))
#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110u))
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106u))
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define CLSCTX_INPROC_SERVER 0x1

// The calling convention of COM methods: the platform's own on desktop Windows, none here.
#define STDMETHODCALLTYPE

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

  protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Counted per thread: the first call gives S_OK, each further one S_FALSE, and each needs its
// CoUninitialize. Another threading model than the thread's first gives RPC_E_CHANGED_MODE; a
// reserved pointer or an unknown model E_INVALIDARG. Caveats: no apartments, marshalling or
// registry; both threading models behave alike.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Ends one CoInitializeEx of the thread; more calls than those do nothing.
void CoUninitialize();
// Classes known here: the imaging factory (ce/imaging.h), in process. Fails with
// CO_E_NOTINITIALIZED on a thread that has not started COM, REGDB_E_CLASSNOTREG for any other
// class or context, CLASS_E_NOAGGREGATION with an outer object; *ppv is null on failure.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);
