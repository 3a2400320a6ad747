/*
 * Searches for a VID that comes up again later in the list by comparing entries with those behind
 * them, and traces the whole list at the first repeat.
 */
#include "base/vid_list.h"

#include "base/trace.h"

#include <string>

namespace qrtp {

bool CheckVIDDup(std::span<const uint8_t> vids)
{
    for (auto first = vids.begin(); first != vids.end(); ++first) {
        if (std::find(first + 1, vids.end(), *first) == vids.end())
            continue;
        std::string listed;
        for (const uint8_t vid : vids)
            listed.append(std::to_string(vid)).append(" ");
        QRTP_WARN_PLAIN("CheckVIDDup: duplication found in [" << listed << "]");
        return true;
    }
    return false;
}

} // namespace qrtp
