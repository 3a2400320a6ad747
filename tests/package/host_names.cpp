// A host that has global names of its own which the library's clock uses inside: the umbrella header brings the
// clock's qrtp::NowMs alone, so the host's names meet nothing of the library's.

#include "qrtp/qrtp.h"

#include <cstdint>
#include <cstdio>

constexpr int kUsPerMs = 1;
constexpr int kMsPerSecond = 2;
constexpr int kUsPerSecond = 3;
struct tick_policy {
    int ticks = 4;
};
struct low_tick_policy {
    int ticks = 5;
};
struct timer_policy {
    int ticks = 6;
};
template <class Policy>
struct timer_fact {
    Policy policy;
};
int get_mock_time = 7;
int set_mock_time = 8;
int checkIsTimeValid = 9;
int setThreadAffinity = 10;

int main()
{
    const uint32_t startMs = qrtp::NowMs();
    const int sum = kUsPerMs + kMsPerSecond + kUsPerSecond + tick_policy{}.ticks + low_tick_policy{}.ticks +
                    timer_fact<timer_policy>{}.policy.ticks + get_mock_time + set_mock_time + checkIsTimeValid +
                    setThreadAffinity;
    // The tick starts well above 0 and moves forward.
    const bool ticking = startMs != 0 && qrtp::NowMs() - startMs < 1000;
    std::printf("host names: %d, the library's tick %s\n", sum, ticking ? "runs" : "is wrong");
    return ticking ? 0 : 1;
}
