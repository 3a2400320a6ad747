/*
 * Turns a bandwidth state word into readable text for traces, by walking a fixed table of bits and
 * names.
 */
#include "resilience/bandwidth_state.h"

#include <utility>

namespace rova {
namespace {

/// In the order of the text, which is not that of the bits.
constexpr std::pair<BandwidthState, const char*> kStateNames[] = {
    {BANDWIDTH_UP, "BANDWIDTH_UP"},
    {BANDWIDTH_DOWN, "BANDWIDTH_DOWN"},
    {BANDWIDTH_BLOCK, "BANDWIDTH_BLOCK"},
    {BANDWIDTH_REALLOC, "BANDWIDTH_REALLOC"},
    {BANDWIDTH_REACH_MAX, "BANDWIDTH_REACH_MAX"},
    {BANDWIDTH_LOW_SENDRATE, "BANDWIDTH_LOW_SENDRATE"},
    {BANDWIDTH_HIGHESTLEVEL, "BANDWIDTH_HIGHESTLEVEL"},
    {BANDWIDTH_LOSS_RATE_INC, "BANDWIDTH_LOSS_RATE_INC"},
    {BANDWIDTH_RTT_INC, "BANDWIDTH_RTT_INC"},
    {BANDWIDTH_ROLLBACK, "BANDWIDTH_ROLLBACK"},
    {BANDWIDTH_PROBING, "BANDWIDTH_PROBING"},
    {ROLLBACK_TRIGGER, "ROLLBACK_TRIGGER"},
    {LOSS_TRIGGER, "LOSS_TRIGGER"},
    {DELAY_TRIGGER, "DELAY_TRIGGER"},
    {BANDWIDTH_CONGESTED_LOSSPROBING, "BANDWIDTH_CONGESTED_LOSSPROBING"},
    {BANDWIDTH_DRAIN, "BANDWIDTH_DRAIN"},
    {BANDWIDTH_BACKOFF_DELAY_CONTROLLER, "BANDWIDTH_BACKOFF_DELAY_CONTROLLER"},
};

} // namespace

std::string BandwidthStateToString(uint32_t state)
{
    // Hold is the absence of bits, so no mask test in the loop could find it and it needs its own
    // check.
    if (state == BANDWIDTH_HOLD)
        return "BANDWIDTH_HOLD";
    std::string text;
    // The table sets the order: with both bits set, BANDWIDTH_LOW_SENDRATE comes before
    // BANDWIDTH_LOSS_RATE_INC, although its bit is higher. Bits without an entry are skipped, so a
    // word with only bit 14 gives an empty string.
    for (const auto& [bit, name] : kStateNames) {
        if (state & bit)
            text.append(text.empty() ? "" : "|").append(name);
    }
    return text;
}

} // namespace rova
