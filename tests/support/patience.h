// How long a test waits for an event that another process, a display or a thread must bring.
// Every such wait ends as soon as the event comes; the deadline only decides when a test that
// will never see it gives up, so it is generous enough for a machine busy with other builds
// under the sanitizers. UPDATER_TEST_PATIENCE (seconds) changes it.
#pragma once

#include <chrono>
#include <cstdlib>

namespace testing_support {

inline std::chrono::seconds Patience() {
    static const std::chrono::seconds patience = [] {
        const char* text = std::getenv("UPDATER_TEST_PATIENCE");
        const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
        return std::chrono::seconds(seconds > 0 ? seconds : 180);
    }();
    return patience;
}

}  // namespace testing_support
