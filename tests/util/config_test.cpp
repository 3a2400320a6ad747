/*
 * These tests pin down the configuration and object-lifetime helpers: an INI reader, a debug
 * setting store, a small typed buffer, reference counting and interface queries. The INI test
 * writes a temporary file, builds a reader on it and compares what is parsed with a distinct
 * default, so a fallback can be told from a value. The default path and the debug store are shared
 * by the whole process, which is why those tests put them back before they end. The counting tests
 * follow one heap object through explicit adds and releases and watch for its destructor.
 */
#include "util/config_data.h"
#include "util/config_file.h"
#include "util/reference_control.h"
#include "util/unknown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qrtp::test {
namespace {

/// A file of the test's own, removed when it goes.
class CTempFile {
public:
    // The name varies only with the process id, so two of these alive at once in one process would
    // share a file, and the first to go would remove it for both.
    explicit CTempFile(const std::string& content)
        : m_path(testing::TempDir() + "qrtp_config_" + std::to_string(getpid()) + ".ini")
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the path.
        std::ofstream(m_path) << content;
    }
    // A copy would hold the same path and remove the file while the original still needs it.
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    ~CTempFile() { std::remove(m_path.c_str()); }

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(ConfigFile, ReadsNumbersBySectionAndGivesTheDefaultForAnythingElse)
{
    const CTempFile file("; the network index\n"
                         "[network_idx]\n"
                         "  update_interval = 2000   # ms\n"
                         "index_ma_factor=0.25\n"
                         "loss_threshold = 12abc\n"
                         "rtt_threshold = 99999999999\n"
                         "qdelay_upper = inf\n"
                         "update_interval = 3000\n"
                         "[other]\n"
                         "fec_duration = 7\n");
    const CCmConfigInitFile config(file.Path());
    // The key stands twice in its section, as 2000 and later as 3000, and the later one wins.
    EXPECT_EQ(config.GetIntParam("network_idx", "update_interval", 1000), 3000);
    EXPECT_FLOAT_EQ(config.GetFloatParam("network_idx", "index_ma_factor", 0.5F), 0.25F);
    // Leading digits are not enough: "12abc" is refused whole, and so is 99999999999 below, which
    // does not fit in 32 bits.
    EXPECT_EQ(config.GetIntParam("network_idx", "loss_threshold", 5), 5);
    EXPECT_EQ(config.GetIntParam("network_idx", "rtt_threshold", 6), 6);
    EXPECT_FLOAT_EQ(config.GetFloatParam("network_idx", "qdelay_upper", 1.5F), 1.5F);
    // The key exists, but under [other], so this section yields the default 8 while the next check
    // finds 7.
    EXPECT_EQ(config.GetIntParam("network_idx", "fec_duration", 8), 8);
    EXPECT_EQ(config.GetIntParam("other", "fec_duration", 8), 7);
    EXPECT_EQ(config.GetIntParam("Network_idx", "update_interval", 1), 1);

    EXPECT_EQ(CCmConfigInitFile().GetIntParam("network_idx", "update_interval", 1000), 1000);
    // The default path reaches readers built without a path: the same lookup gave 1000 just above
    // and gives 3000 now.
    CCmConfigInitFile::SetDefaultPath(file.Path());
    EXPECT_EQ(CCmConfigInitFile().GetIntParam("network_idx", "update_interval", 1000), 3000);
    CCmConfigInitFile::SetDefaultPath("");
    EXPECT_EQ(CCmConfigInitFile("/nonexistent/qrtp.ini").GetIntParam("network_idx", "update_interval", 4), 4);
}

TEST(DebugConfig, GivesOnlyWhatTheHostSet)
{
    CQmeDebugFileConfig& config = CQmeDebugFileConfig::instance();
    // 42 is a marker that shows a failed lookup leaves the output as it was.
    int32_t value = 42;
    EXPECT_EQ(config.GetValueInt("qme_qos_rtplogger", value), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(value, 42);
    config.SetValueInt("qme_qos_rtplogger", 1);
    config.SetValueInt("other", 2);
    EXPECT_EQ(config.GetValueInt("qme_qos_rtplogger", value), CM_OK);
    EXPECT_EQ(value, 1);
    config.RemoveValue("qme_qos_rtplogger");
    EXPECT_EQ(config.GetValueInt("qme_qos_rtplogger", value), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(config.GetValueInt("other", value), CM_OK);
    EXPECT_EQ(value, 2);
    config.RemoveValue("other");
}

TEST(ConfigData, ReadsBooleansAndIntegersAndCopiesOnlyToItsExactSize)
{
    EXPECT_FALSE(ConfigData().IsValid());
    EXPECT_FALSE(ConfigData().ToBool());
    EXPECT_EQ(ConfigData().ToIntOrDefault(200), 200);
    EXPECT_FALSE(ConfigData(nullptr, 4).IsValid());

    EXPECT_TRUE(ConfigData::FromBool(true).ToBool());
    // Conversion to bool gives the stored value, not validity: a stored false is valid and still
    // converts to false.
    EXPECT_FALSE(static_cast<bool>(ConfigData::FromBool(false)));
    EXPECT_TRUE(ConfigData::FromBool(false).IsValid());
    EXPECT_EQ(ConfigData::FromBool(true).ToIntOrDefault(7), 1);
    EXPECT_EQ(ConfigData::FromInt(-5).ToIntOrDefault(7), -5);
    EXPECT_EQ(ConfigData("abc", 3).ToIntOrDefault(7), 7);

    int32_t out = 0;
    // The size must match the four bytes of the integer, so 2 is refused and sizeof out is
    // accepted.
    EXPECT_FALSE(ConfigData::FromInt(9).CopyBufferTo(&out, 2));
    EXPECT_TRUE(ConfigData::FromInt(9).CopyBufferTo(&out, sizeof out));
    EXPECT_EQ(out, 9);
    char small[2] = {};
    EXPECT_FALSE(ConfigData::SafeCopy(small, sizeof small, "abc", 3));
    EXPECT_FALSE(ConfigData::SafeCopy(nullptr, 4, "abc", 3));
    EXPECT_EQ(small[0], 0);
}

struct Counted : CCmReferenceControlT<CCmMutexThread> {
    explicit Counted(int& destroyedCount) : destroyed(&destroyedCount) {}
    ~Counted() override { ++*destroyed; }
    int* destroyed;
};

TEST(ReferenceControl, StartsAtZeroCopiesItsCountAndDeletesAtTheLastRelease)
{
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    EXPECT_EQ(object->GetReference(), 0U);
    EXPECT_EQ(object->AddReference(), 1U);
    EXPECT_EQ(object->AddReference(), 2U);
    // The copy takes over the count of 2 although nobody refers to it. It lives on the stack and
    // is destroyed at the end of the test, after the check that destroyed is 1, so that check sees
    // the heap object alone.
    const Counted copy(*object);
    EXPECT_EQ(copy.GetReference(), 2U);
    EXPECT_EQ(object->ReleaseReference(), 1U);
    {
        // Adopt takes over the one reference left without adding another. The temporary handle
        // below adds and drops its own, so the count reaches zero when this scope ends.
        const auto handle = CCmRefPtr<Counted>::Adopt(object);
        EXPECT_EQ(CCmRefPtr<Counted>(handle).get(), object);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(QmeUnknown, KnowsOnlyTheUnknownInterface)
{
    auto* object = new qme::CQmeUnknownImpl;
    object->AddReference();
    // A non-null start value makes the later null check prove that a failed query clears the
    // output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(qme::kUnknownInterfaceId, nullptr), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(object->QueryInterface(qme::QmeInterfaceId{}, &out), CM_ERROR_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->QueryInterface(qme::kUnknownInterfaceId, &out), CM_OK);
    EXPECT_EQ(out, static_cast<qme::IQmeUnknown*>(object));
    // A successful query adds a reference, so two releases are needed to end the object.
    EXPECT_EQ(object->GetReference(), 2U);
    static_cast<qme::IQmeUnknown*>(out)->ReleaseReference();
    object->ReleaseReference();
}

} // namespace
} // namespace qrtp::test
