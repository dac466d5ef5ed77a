// COM as far as the imaging interfaces need it: per-thread initialisation and one in-process
// class.
#include "ce/com.h"

#include "ce/imaging.h"
#include "imaging/imaging_factory.h"

namespace {

struct ThreadCom {
    int count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadCom threadCom;

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    if (dwCoInit != COINIT_MULTITHREADED && dwCoInit != COINIT_APARTMENTTHREADED)
        return E_INVALIDARG;
    if (threadCom.count > 0) {
        if (threadCom.model != dwCoInit) return RPC_E_CHANGED_MODE;
        ++threadCom.count;
        return S_FALSE;
    }
    threadCom = {1, dwCoInit};
    return S_OK;
}

void CoUninitialize() {
    if (threadCom.count > 0) --threadCom.count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (threadCom.count == 0) return CO_E_NOTINITIALIZED;
    if (!(rclsid == CLSID_ImagingFactory) || !(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return ce::imaging::CreateImagingFactory(riid, ppv);
}
