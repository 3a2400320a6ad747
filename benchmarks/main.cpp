/*
 * Runs the registered benchmarks and then prints, for scripts or readers, how measured code
 * compares with its yardsticks. Other files register ratios and figures during static
 * initialisation; the reporter collects raw costs and counters while the benchmarks run, and
 * PrintRatios joins the two by benchmark name afterwards.
 */
#include "ratios.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace qrtp::bench {
namespace {

// A local static is built on first use, so registrations from other files work whatever order
// their static objects are initialised in.
std::map<std::string, std::vector<Comparison>>& Ratios()
{
    static std::map<std::string, std::vector<Comparison>> ratios;
    return ratios;
}

struct Figure {
    std::string benchmark;
    std::string counter;
};

std::map<std::string, Figure>& Figures()
{
    static std::map<std::string, Figure> figures;
    return figures;
}

// Sorts the caller's values in place and must not get an empty vector. For an even count it takes
// the upper middle: 1, 2, 3, 4 gives 3.
double Median(std::vector<double>& values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Prints the usual table, and keeps the cost of every repetition for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    CRatioReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            m_failed |= run.error_occurred;
            // Aggregates such as mean and median are left out, because the medians here are taken
            // from the single repetitions.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_costs[NameOf(run)].push_back(CostOf(run));
                for (const auto& [counter, value] : run.counters)
                    m_counters[NameOf(run) + " " + counter].push_back(value.value);
            }
            // With several repetitions only the median row is printed, but a failed run is shown
            // in any case.
            if (run.error_occurred || run.repetitions == 1 || run.aggregate_name == "median")
                ConsoleReporter::ReportRuns({run});
        }
    }

    void PrintRatios()
    {
        for (const auto& [name, comparisons] : Ratios()) {
            if (const auto worst = WorstQuotient(comparisons))
                std::printf("ratio %s %.2f\n", name.c_str(), *worst);
        }
        for (const auto& [name, figure] : Figures()) {
            // A figure whose benchmark was filtered out is skipped silently.
            if (const auto found = m_counters.find(figure.benchmark + " " + figure.counter); found != m_counters.end())
                std::printf("figure %s %.2f\n", name.c_str(), Median(found->second));
        }
    }

    bool Failed() const { return m_failed; }

private:
    // Leaves out suffixes that the library adds to the full name, such as those for fixed
    // iterations or process time, so registered names need only function and arguments.
    static std::string NameOf(const Run& run)
    {
        const auto& name = run.run_name;
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }

    // Seconds per item when the benchmark counts items, so 2,000,000 items per second cost
    // 0.0000005; otherwise CPU seconds per iteration. Both sides of a comparison should count
    // alike.
    static double CostOf(const Run& run)
    {
        if (const auto rate = run.counters.find("items_per_second"); rate != run.counters.end())
            return 1.0 / rate->second.value;
        return run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }

    /// Empty when a filter left one of the benchmarks out.
    std::optional<double> WorstQuotient(const std::vector<Comparison>& comparisons)
    {
        double worst = 0;
        for (const Comparison& comparison : comparisons) {
            if (!m_costs.contains(comparison.measured) || !m_costs.contains(comparison.yardstick))
                return std::nullopt;
            // The highest quotient stands for the whole ratio: 0.80 and 1.30 print as 1.30.
            worst = std::max(worst, MedianCost(comparison.measured) / MedianCost(comparison.yardstick));
        }
        return worst;
    }

    double MedianCost(const std::string& name) { return Median(m_costs.at(name)); }

    std::map<std::string, std::vector<double>> m_costs;
    /// By benchmark and counter.
    std::map<std::string, std::vector<double>> m_counters;
    bool m_failed = false;
};

} // namespace

bool RegisterRatio(std::string name, std::vector<Comparison> comparisons)
{
    // Registering a name again replaces the earlier entry. The result exists so that a constant's
    // initialiser can make the call.
    Ratios()[std::move(name)] = std::move(comparisons);
    return true;
}

bool RegisterFigure(std::string name, std::string benchmark, std::string counter)
{
    Figures()[std::move(name)] = {std::move(benchmark), std::move(counter)};
    return true;
}

} // namespace qrtp::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left is a mistake and exits with 2; a
    // failed benchmark exits with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    qrtp::bench::CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatios();
    return reporter.Failed() ? 1 : 0;
}
