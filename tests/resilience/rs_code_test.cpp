/*
 * Checks the erasure code from the bottom up: field tables, generator matrix, decoding matrix, the
 * multiply kernels and finally the scheme that encodes and decodes packets. A block has k sources
 * and n symbols in total; indices below k are the sources themselves and the rest are repairs. Any
 * k different symbols rebuild the block. Fixed numbers pin the field and the repair rows, since
 * both ends must compute the same ones.
 */
#include "resilience/rsfec/fec_scheme.h"
#include "resilience/rsfec/gf256.h"
#include "resilience/rsfec/gf_kernels.h"
#include "resilience/rsfec/rs_code.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace rova {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(GfTables, HoldTheFieldOfThePolynomial)
{
    const GfTables& gf = gf_tables();
    // Each power doubles the one before. After 128 comes 256, which does not fit in a byte and is
    // reduced to 29, so the field polynomial is 0x11D.
    const std::array<uint8_t, 16> firstPowers{1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205, 135, 19, 38};
    EXPECT_TRUE(std::equal(firstPowers.begin(), firstPowers.end(), gf.exp.begin()));
    EXPECT_EQ(gf.exp[254], 142);
    // The powers repeat after 255 steps. Zero is no power of 2, so its logarithm holds 255, which
    // no other value uses.
    EXPECT_EQ(gf.exp[255], 1);
    EXPECT_EQ(gf.log[0], 255U);
    EXPECT_EQ(gf.log[2], 1U);
    EXPECT_EQ(gf.log[3], 25U);
    for (unsigned a = 1; a < 256; ++a) {
        EXPECT_EQ(gf.mul[a][gf.div[1][a]], 1) << a;
        // Division by zero gives 0 from the table instead of failing. The four results are joined
        // by OR, so a single wrong one shows.
        EXPECT_EQ(gf.mul[0][a] | gf.mul[a][0] | gf.div[0][a] | gf.div[a][0], 0) << a;
    }
}

TEST(RsCode, PinsTheRepairRows)
{
    const struct {
        uint32_t k, n;
        std::vector<Bytes> repairRows;
    } cases[] = {
        {1, 4, {{1}, {1}, {1}}},
        {2, 3, {{3, 2}}},
        {3, 5, {{15, 8, 6}, {45, 48, 28}}},
        {4, 6, {{119, 64, 56, 14}, {199, 167, 13, 108}}},
    };
    for (const auto& c : cases) {
        const auto code = rs_code_new(c.k, c.n);
        ASSERT_NE(code, nullptr);
        // The first k rows form the identity, which is why sources travel unchanged and need no
        // decoding when they arrive.
        for (uint32_t r = 0; r < c.k; ++r) {
            for (uint32_t col = 0; col < c.k; ++col)
                EXPECT_EQ(code->Row(r)[col], r == col ? 1 : 0);
        }
        for (size_t r = 0; r < c.repairRows.size(); ++r)
            EXPECT_EQ(Bytes(code->Row(c.k + r), code->Row(c.k + r) + c.k), c.repairRows[r]) << c.k << "+" << r;
    }
}

TEST(RsCode, RefusesImpossibleShapes)
{
    EXPECT_EQ(rs_code_new(3, 2), nullptr);
    EXPECT_EQ(rs_code_new(256, 256), nullptr);
    EXPECT_EQ(rs_code_new(10, 256), nullptr);
    // 255 is the largest block. With n equal to k there are no repairs, and the matrix is the
    // identity down to its last row.
    const auto identity = rs_code_new(255, 255);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->Row(254)[254], 1);
}

TEST(RsCode, DecodingMatrixTakesAnyKSymbolsInAnyOrder)
{
    const auto code = rs_code_new(4, 8);
    ASSERT_NE(code, nullptr);
    std::array<uint8_t, 16> matrix{};

    // Sources 1 and 3 stand in their own slots, and repairs 6 and 4 take the slots of the lost 0
    // and 2. The order is to stay as it is, since the matrix columns follow it.
    std::array<uint16_t, 4> index{6, 1, 4, 3};
    ASSERT_EQ(bld_dec_mat(*code, matrix.data(), index.data()), 0);
    EXPECT_EQ(index, (std::array<uint16_t, 4>{6, 1, 4, 3}));
    // Rebuild the sources from encoding symbols of the values 1, 2, 3, 4.
    const GfTables& gf = gf_tables();
    const std::array<uint8_t, 4> sources{1, 2, 3, 4};
    std::array<uint8_t, 4> received{};
    for (size_t i = 0; i < 4; ++i) {
        // Addition in this field is XOR, so this is one matrix row times the sources.
        for (size_t s = 0; s < 4; ++s)
            received[i] ^= gf.mul[code->Row(index[i])[s]][sources[s]];
    }
    for (size_t s = 0; s < 4; ++s) {
        uint8_t value = 0;
        // Row s of the decoding matrix, applied to what was received, must give source s. The
        // matrix is stored row by row, four entries each.
        for (size_t i = 0; i < 4; ++i)
            value ^= gf.mul[matrix[s * 4 + i]][received[i]];
        EXPECT_EQ(value, sources[s]) << s;
    }

    std::array<uint16_t, 4> twice{1, 1, 4, 5};
    EXPECT_EQ(bld_dec_mat(*code, matrix.data(), twice.data()), kRsRepeatedSource);
    std::array<uint16_t, 4> outside{0, 1, 2, 8};
    EXPECT_EQ(bld_dec_mat(*code, matrix.data(), outside.data()), kRsNotDecodable);
    // The same repair twice gives two equal rows, which carry too little information to solve for
    // the sources. A repeated source has its own error code.
    std::array<uint16_t, 4> sameRepair{0, 1, 5, 5};
    EXPECT_EQ(bld_dec_mat(*code, matrix.data(), sameRepair.data()), kRsNotDecodable);
}

TEST(GfKernels, EveryKernelGivesThePortableBytes)
{
    std::mt19937 random(7);
    const std::vector<GfKernel> kernels = gf_kernels();
    // The lengths lie around multiples of 32 and beyond, so block loops and their leftovers both
    // run.
    for (const size_t length : {size_t{1}, size_t{31}, size_t{33}, size_t{64}, size_t{1203}, size_t{1600}}) {
        for (const size_t rowCount : {size_t{1}, size_t{3}, size_t{9}}) {
            const size_t inputCount = 1 + random() % 20;
            std::vector<Bytes> inputs(inputCount);
            std::vector<std::span<const uint8_t>> views;
            for (Bytes& input : inputs) {
                // Odd lengths and start offsets.
                input.resize(length + 3);
                for (uint8_t& byte : input)
                    byte = static_cast<uint8_t>(random());
                // The view starts one byte in, so it is not aligned, and may be up to two bytes
                // shorter than the output. At length 1 the minimum keeps it from becoming empty.
                views.emplace_back(input.data() + 1, length - std::min<size_t>(length - 1, random() % 3));
            }
            std::vector<Bytes> coefficients(rowCount, Bytes(inputCount));
            std::vector<const uint8_t*> rows;
            for (Bytes& row : coefficients) {
                for (uint8_t& c : row)
                    c = static_cast<uint8_t>(random());
                rows.push_back(row.data());
            }

            std::vector<Bytes> expected;
            for (const GfKernel& kernel : kernels) {
                // One extra byte on each side holds 0xAA. These bytes are compared too, so a
                // kernel that writes outside its range differs from the first one.
                std::vector<Bytes> outputs(rowCount, Bytes(length + 2, 0xAA));
                std::vector<uint8_t*> targets;
                for (Bytes& output : outputs)
                    targets.push_back(output.data() + 1);
                kernel.multiply({rows, views, targets, length});
                // The first kernel in the list sets the bytes that the later ones must match.
                if (expected.empty())
                    expected = outputs;
                EXPECT_EQ(outputs, expected) << kernel.name << " length " << length << " rows " << rowCount;
            }
        }
    }
}

class FecScheme : public testing::Test {
protected:
    // Descriptors only point at memory, so the fixture owns the buffers and must outlive their
    // use.
    FecSchemePtr m_scheme = MakeWireFecScheme();
    std::array<std::array<uint8_t, MAX_PACKET_SIZE>, 4> m_buffers{};

    // Length and index start at 0 and are filled in by a successful call.
    FecSymbolDesc Repair(size_t i) { return {m_buffers[i].data(), 0, 0}; }
};

TEST_F(FecScheme, RefusesBadParameters)
{
    std::vector<uint8_t> data(10, 1);
    std::vector<FecSymbolDesc> sources(65, FecSymbolDesc{data.data(), 10, 0});
    // The descriptors all share one buffer. That works because the calls using them are refused
    // before anything is written.
    std::vector<FecSymbolDesc> repairs(64, Repair(0));
    EXPECT_EQ(m_scheme->Encode({65, 70}, sources.data(), repairs.data()), kFecTooManySources);
    EXPECT_EQ(m_scheme->Encode({10, 75}, sources.data(), repairs.data()), kFecTooManyRepairs);
    EXPECT_EQ(m_scheme->Encode({10, 10}, sources.data(), repairs.data()), kFecInvalidArgument);
    EXPECT_EQ(m_scheme->Encode({0, 1}, sources.data(), repairs.data()), kFecInvalidArgument);
    EXPECT_EQ(m_scheme->Encode({1, 2}, nullptr, repairs.data()), kFecInvalidArgument);

    std::vector<uint8_t> longest(1599, 2);
    FecSymbolDesc tooLong{longest.data(), 1599, 0};
    FecSymbolDesc repair = Repair(0);
    // A symbol carries two bytes of length ahead of the data. 1599 + 2 is over the 1600 allowed,
    // while 1598 + 2 just fits. On refusal the repair's length stays untouched.
    EXPECT_EQ(m_scheme->Encode({1, 2}, &tooLong, &repair), kFecSymbolTooLong);
    EXPECT_EQ(repair.length, 0);
    tooLong.length = 1598;
    EXPECT_EQ(m_scheme->Encode({1, 2}, &tooLong, &repair), kFecOk);
    EXPECT_EQ(repair.length, 1600);

    IFecScheme* scheme = nullptr;
    EXPECT_EQ(CreateFecScheme(0, &scheme), kFecUnknownScheme);
    EXPECT_EQ(CreateFecScheme(2, &scheme), kFecUnknownScheme);
    ASSERT_EQ(CreateFecScheme(kFecSchemeReedSolomon, &scheme), kFecOk);
    EXPECT_EQ(DestroyFecScheme(&scheme), kFecOk);
    // The first call gets the address of the pointer, so a second one can be recognised and
    // answered with an error.
    EXPECT_EQ(DestroyFecScheme(&scheme), kFecInvalidArgument);
}

TEST_F(FecScheme, RestoresExactLengthsAndRefusesForgedOnes)
{
    const Bytes a{1, 2, 3, 4, 5, 6, 7};
    const Bytes b{9, 8};
    const Bytes c{5};
    // The descriptor type has no const data pointer. The casts hold only as long as encoding
    // merely reads its sources, because these vectors are const.
    std::array<FecSymbolDesc, 3> sources{{{const_cast<uint8_t*>(a.data()), 7, 0},
                                          {const_cast<uint8_t*>(b.data()), 2, 1},
                                          {const_cast<uint8_t*>(c.data()), 1, 2}}};
    std::array<FecSymbolDesc, 2> repairs{Repair(0), Repair(1)};
    ASSERT_EQ(m_scheme->Encode({3, 5}, sources.data(), repairs.data()), kFecOk);
    // The longest source has 7 bytes, plus 2 for the length. Shorter sources count as padded with
    // zeros.
    EXPECT_EQ(repairs[0].length, 9);
    EXPECT_EQ(repairs[1].index, 4);

    // Lose a and b.
    std::array<FecSymbolDesc, 3> received{sources[2], repairs[1], repairs[0]};
    std::array<FecSymbolDesc, 2> outputs{Repair(2), Repair(3)};
    ASSERT_EQ(m_scheme->Decode({3, 5}, received.data(), outputs.data()), kFecOk);
    EXPECT_EQ(outputs[0].index, 0);
    EXPECT_EQ(Bytes(outputs[0].data, outputs[0].data + outputs[0].length), a);
    EXPECT_EQ(Bytes(outputs[1].data, outputs[1].data + outputs[1].length), b);
    // The third byte lies past b's two. It is padding from the common symbol size and must come
    // back as 0.
    EXPECT_EQ(outputs[1].data[2], 0);

    std::array<FecSymbolDesc, 3> onlySources{sources[0], sources[1], sources[2]};
    // With every source present there is nothing to rebuild, which is reported as its own result
    // and not as success.
    EXPECT_EQ(m_scheme->Decode({3, 5}, onlySources.data(), outputs.data()), kFecNoRepairSymbol);
    // Valid indices for n = 5 are 0 to 4.
    received[1].index = 5;
    EXPECT_EQ(m_scheme->Decode({3, 5}, received.data(), outputs.data()), kFecInvalidArgument);

    // A repair symbol too short for its length field, and a coded length beyond the symbol.
    received = {sources[2], repairs[1], repairs[0]};
    Bytes oneByte(repairs[1].data, repairs[1].data + 1);
    received[1].data = oneByte.data();
    received[1].length = 1;
    EXPECT_EQ(m_scheme->Decode({3, 5}, received.data(), outputs.data()), kFecBadLength);
    received[1] = repairs[1];
    // The third received descriptor points at this buffer, so flipping a bit here damages its
    // symbol without touching the descriptor.
    m_buffers[0][0] ^= 0x40;
    EXPECT_EQ(m_scheme->Decode({3, 5}, received.data(), outputs.data()), kFecBadLength);
}

} // namespace
} // namespace rova
