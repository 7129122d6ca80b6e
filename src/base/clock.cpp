#include "base/clock.h"

#include <thread>
#include <vector>

namespace {
class RealClock final : public Clock {
public:
    SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
    WallTime WallNow() const override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::milliseconds duration) override {
        // libstdc++ restarts nanosleep with the remaining time after a signal.
        std::this_thread::sleep_for(duration);
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   SteadyTime deadline, const std::function<bool()>& done) override {
        // A steady-clock wait: wall-clock changes neither shorten nor stretch it.
        return cv.wait_until(lock, deadline, done);
    }
};
}  // namespace

std::int64_t Clock::WallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

std::string Clock::FormatLocalTime(const char* format) const {
    const std::time_t now = static_cast<std::time_t>(WallSeconds());
    std::tm local{};
    if (!format || !::localtime_r(&now, &local)) {
        return {};
    }
    // strftime gives 0 both for an empty result and for a too-small buffer.
    for (std::size_t size = 64; size <= 4096; size *= 2) {
        std::vector<char> buffer(size);
        const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &local);
        if (n > 0) {
            return std::string(buffer.data(), n);
        }
    }
    return {};
}

Clock& SystemClock() {
    static RealClock clock;
    return clock;
}
