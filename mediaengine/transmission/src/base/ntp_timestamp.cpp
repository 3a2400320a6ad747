/*
 * Reads the tick clock in microseconds and converts it to NTP form.
 */
#include "base/ntp_timestamp.h"

#include "util/clock.h"

namespace qrtp {

NTPTimestamp NTPTimestamp::Now()
{
    return FromMicro({NowUs()});
}

} // namespace qrtp
