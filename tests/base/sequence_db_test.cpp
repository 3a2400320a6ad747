#include "base/sequence_db.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qrtp {
namespace {

/// Moves the newest on from `from` by `steps` numbers, as a stream does, none of them repaired.
void MoveOn(CRepairedSequenceDB& db, uint16_t from, uint32_t steps)
{
    constexpr uint32_t kStride = 1000;
    for (uint32_t done = 0; done < steps;) {
        done += done + kStride <= steps ? kStride : steps - done;
        db.RecordSequence(static_cast<uint16_t>(from + done), false);
    }
}

TEST(RepairedSequenceDB, RemembersARepairForHalfTheNumberSpaceBehindTheNewest)
{
    struct Case {
        uint16_t repaired;
        uint32_t movedOn;
        bool remembered;
    };
    // Beyond the duplicate window, across the wrap, to the end of the half behind the newest and past it.
    const Case cases[] = {
        {1000, 0, true},     {1000, 256, true}, {1000, 1024, true},   {65530, 300, true},
        {1000, 32767, true}, {65535, 1, true},  {1000, 32769, false}, {1000, 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.repaired << " +" << c.movedOn);
        CRepairedSequenceDB db;
        db.RecordSequence(static_cast<uint16_t>(c.repaired - 1), false);
        db.RecordSequence(c.repaired, true);
        MoveOn(db, c.repaired, c.movedOn);
        EXPECT_EQ(db.IsRepaired(c.repaired), c.remembered);
        // Only the repaired number: its neighbours came as they were.
        EXPECT_FALSE(db.IsRepaired(static_cast<uint16_t>(c.repaired - 1)));
        EXPECT_FALSE(db.IsRepaired(static_cast<uint16_t>(c.repaired + 1)));
    }
}

TEST(RepairedSequenceDB, ARepairOfTheLastWrapIsForgottenWhenTheNewestComesBackToIt)
{
    CRepairedSequenceDB db;
    db.RecordSequence(100, false);
    // Late repairs of numbers that the newest has passed, on both sides of a 64-bit word.
    db.RecordSequence(200, false);
    for (const uint16_t repaired : {127, 128, 129, 150})
        db.RecordSequence(repaired, true);
    EXPECT_TRUE(db.IsRepaired(127));
    EXPECT_TRUE(db.IsRepaired(150));
    EXPECT_FALSE(db.IsRepaired(130));
    // A whole wrap later, in one step past them: the same numbers now stand for new packets.
    MoveOn(db, 200, 65536 - 200 + 100);
    db.RecordSequence(300, false);
    for (const uint16_t number : {127, 128, 129, 150})
        EXPECT_FALSE(db.IsRepaired(number)) << number;
}

} // namespace
} // namespace qrtp
