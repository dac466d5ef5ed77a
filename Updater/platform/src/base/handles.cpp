#include "base/handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/process_wide.h"
#include "ce/host/faults.h"

namespace ce::base {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> entries;
    // Multiples of 4 like the device's handles; starting high keeps them apart from the small
    // pseudo values other calls hand out.
    std::uintptr_t next = 0x10004;
};

Table& TheTable() { return base::ProcessWide<Table>(); }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    std::uintptr_t value = t.next;
    t.next += 4;
    t.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.entries.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle, bool (*accepts)(const HandleObject&)) {
    std::shared_ptr<HandleObject>
        doomed;  // destroyed outside the lock: its destructor may call back
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.entries.end() || (accepts && !accepts(*it->second))) return false;
    doomed = std::move(it->second);
    t.entries.erase(it);
    return true;
}

}  // namespace ce::base

namespace ce::host {

HandleScope::HandleScope() {
    base::Table& t = base::TheTable();
    std::lock_guard lock(t.mutex);
    from_ = t.next;
}

HandleScope::~HandleScope() {
    // Destroyed outside the lock: a destructor may call back.
    std::vector<std::shared_ptr<base::HandleObject>> doomed;
    base::Table& t = base::TheTable();
    {
        std::lock_guard lock(t.mutex);
        for (auto it = t.entries.begin(); it != t.entries.end();) {
            if (it->first >= from_) {
                doomed.push_back(std::move(it->second));
                it = t.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace ce::host
