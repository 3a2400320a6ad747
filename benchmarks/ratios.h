#pragma once

#include <string>
#include <vector>

namespace qrtp::bench {

/// Two benchmarks, by the names under which they are registered (with their arguments, as in "Encode/10/4").
struct Comparison {
    std::string measured;
    std::string yardstick;
};

/// Asks for a line `ratio NAME VALUE` at the end of the run: the median cost of one benchmark over that of another,
/// or the worst of several such quotients. The cost is CPU time per item for a benchmark that calls
/// `SetItemsProcessed`, and per iteration otherwise. Returns true, so that it can initialise a static.
bool RegisterRatio(std::string name, std::vector<Comparison> comparisons);

/// Asks for a line `figure NAME VALUE` at the end of the run: the median over the repetitions of a counter of one
/// benchmark, such as its allocations per packet. Returns true, as RegisterRatio does.
bool RegisterFigure(std::string name, std::string benchmark, std::string counter);

} // namespace qrtp::bench
