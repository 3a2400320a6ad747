// The command line of ./run.

#include "call/options.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace call {
namespace {

// Taking the vector by value lets a test write the arguments as a braced list. They start at the
// first option, with no program name before them.
std::optional<Options> Parse(std::vector<const char*> arguments, std::string& error)
{
    return ParseOptions(arguments, error);
}

TEST(RunOptions, TakesEveryOptionAndKeepsTheDefaults)
{
    std::string error;
    const auto defaults = Parse({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->seconds, 10U);
    // Tells the default of 10 apart from a length given on the command line.
    EXPECT_FALSE(defaults->secondsGiven);
    EXPECT_EQ(defaults->lossPercent, 5.0);
    EXPECT_EQ(defaults->delayMs, 25U);
    EXPECT_EQ(defaults->rateKbit, 0U);

    const auto file = std::filesystem::temp_directory_path() / "run_options_input.h264";
    // The unnamed stream closes at the end of this statement, so the file exists with its one byte
    // before the parse; an input path that does not exist is refused.
    std::ofstream(file) << "x";
    // Named because the argument list holds only a pointer into this string.
    const std::string path = file.string();
    const auto options = Parse({"--seconds", "3", "--loss", "12.5", "--delay", "0", "--rate", "800", "--seed", "9",
                                "--input", path.c_str(), "--output", "out.h264"},
                               error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->seconds, 3U);
    EXPECT_TRUE(options->secondsGiven);
    // 12.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(options->lossPercent, 12.5);
    EXPECT_EQ(options->delayMs, 0U);
    EXPECT_EQ(options->rateKbit, 800U);
    EXPECT_EQ(options->seed, 9U);
    EXPECT_EQ(options->input, path);
    EXPECT_EQ(options->output, "out.h264");
    EXPECT_TRUE(Parse({"--help"}, error)->help);
    std::filesystem::remove(file);
}

TEST(RunOptions, RefusesWhatItCannotUseWithOneLine)
{
    const auto folder = std::filesystem::temp_directory_path().string();
    // A rate of 0 is refused although it is the default, so it comes only from leaving the option
    // out; a delay of 0 is accepted above. An input without an output is refused too.
    const std::vector<std::vector<const char*>> bad{
        {"--speed", "3"},
        {"--seconds"},
        {"--seconds", "0"},
        {"--seconds", "ten"},
        {"--seconds", "5s"},
        {"--loss", "101"},
        {"--loss", "-1"},
        {"--loss", "nan"},
        {"--delay", "99999999"},
        {"--rate", "0"},
        {"--seed", "-4"},
        {"loose"},
        {"--input", "x.h264"},
        {"--input", "/nonexistent/x.h264", "--output", "y.h264"},
        {"--input", folder.c_str(), "--output", "y.h264"},
    };
    for (const auto& arguments : bad) {
        // Fresh for each row, so that a message left by the row before cannot pass the check for a
        // non-empty error.
        std::string error;
        EXPECT_FALSE(Parse(arguments, error)) << arguments[0];
        EXPECT_FALSE(error.empty()) << arguments[0];
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(RunOptions, NamesAnUnknownOptionAsUnknownEvenWithoutAValue)
{
    // The first and last rows both lack a value, and only the known name may be told so.
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases{
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus", "3"}, "unknown option --bogus"},
        {{"--seconds"}, "--seconds needs a value"},
    };
    for (const auto& [arguments, expected] : cases) {
        std::string error;
        EXPECT_FALSE(Parse(arguments, error));
        EXPECT_EQ(error, expected);
    }
}

} // namespace
} // namespace call
