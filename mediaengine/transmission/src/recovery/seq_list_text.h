#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>

namespace qrtp {

/// A list of sequence numbers as traces show it: "[1,2,3] ".
inline std::string SeqListText(std::span<const uint16_t> seqs)
{
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < seqs.size(); ++i)
        text << (i == 0 ? "" : ",") << seqs[i];
    text << "] ";
    return text.str();
}

} // namespace qrtp
