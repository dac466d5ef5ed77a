// The reference counting and interface answer of the imaging objects, shared by both builds: each
// object lives on the heap from its creation (one reference) until its last Release.
#pragma once

#include <atomic>

#include "ce/com.h"

namespace ce::imaging {

template <class Interface>
class ComObject : public Interface {
  public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~ComObject() = default;
    // QueryInterface of an object that is IUnknown and own, and nothing else.
    HRESULT Answer(REFIID riid, const IID& own, void** ppv) {
        if (!ppv) return E_POINTER;
        if (riid == own || riid == IID_IUnknown) {
            AddRef();
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace ce::imaging
