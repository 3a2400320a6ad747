/*
 * Encoding multiplies a block's source packets by rows of a Reed-Solomon matrix to get repair
 * symbols, and decoding multiplies any k received symbols by an inverted matrix to get the lost
 * packets back. Both directions collect their inputs in an Operands and finish in one matrix
 * product over the bytes. The packet lengths go through the same equations, so a rebuilt packet
 * can recover its own length. Decode runs in a fixed order: Gather sorts out the symbols,
 * CheckLengths bounds them, the decoding matrix is built into a member, and Rebuild applies it.
 * The factory functions at the end create and destroy the scheme behind its interface.
 */
#include "resilience/rsfec/fec_scheme.h"

#include "resilience/byte_io.h"
#include "resilience/log.h"
#include "resilience/rsfec/gf256.h"
#include "resilience/rsfec/gf_kernels.h"
#include "resilience/rsfec/rs_code.h"

#include <algorithm>
#include <array>
#include <bitset>

#define SCHEME_LOG(level, text) ROVA_LOG_THIS(level, "", " [rsfec] ", text)

namespace rova {
namespace {

/// One side of the code's equations: k symbols, each a region of bytes and the value of its length field.
struct Operands {
    // Number of entries filled so far. Add does not check it against the array size; CheckParams
    // limits k to kMaxSourceSymbols before either caller starts adding.
    size_t count = 0;
    std::array<std::span<const uint8_t>, kMaxSourceSymbols> regions;
    std::array<uint16_t, kMaxSourceSymbols> lengthFields;

    void Add(std::span<const uint8_t> region, uint16_t lengthField)
    {
        regions[count] = region;
        lengthFields[count++] = lengthField;
    }

    /// Fills `length` bytes of each output from its row of coefficients.
    void CombineRegions(const uint8_t* const* rows, uint8_t* const* outputs, size_t outputCount, size_t length) const
    {
        gf_multiply({{rows, outputCount}, {regions.data(), count}, {outputs, outputCount}, length});
    }

    // Codes the two bytes of the length separately, with the coefficients used for the data.
    // Lengths 0x0105 and 0x0003 under coefficients 1 and 1 give high 1 ^ 0 = 1 and low 5 ^ 3 = 6,
    // so the field becomes 0x0106: a coded value, not a usable length, until decoding reverses it.
    uint16_t CombineLengthFields(const uint8_t* row) const
    {
        const GfTables& gf = gf_tables();
        unsigned high = 0;
        unsigned low = 0;
        for (size_t i = 0; i < count; ++i) {
            high ^= gf.mul[lengthFields[i] >> 8U][row[i]];
            low ^= gf.mul[lengthFields[i] & 0xFFU][row[i]];
        }
        return static_cast<uint16_t>(high << 8U | low);
    }
};

// What Gather learns about the k received symbols. Entry i of `symbols` and entry i of `indexes`
// describe the same symbol, in order of arrival, and the decoding matrix relies on that pairing.
struct ReceivedBlock {
    Operands symbols;
    std::array<uint16_t, kMaxSourceSymbols> indexes;
    std::bitset<kMaxSourceSymbols> sourcePresent;
    size_t longestSource = 0;
    /// Without the length field.
    size_t longestRepair = 0;
    // With distinct indexes this equals the number of missing sources: k symbols that include r
    // repairs leave r sources out.
    size_t repairCount = 0;
};

FecResult CheckParams(const FecCodeParams& params)
{
    // k == n is refused as well, since such a block has no repair symbol.
    if (params.k == 0 || params.k >= params.n)
        return kFecInvalidArgument;
    if (params.k > kMaxSourceSymbols)
        return kFecTooManySources;
    // The limit on k is tested first, so this sum cannot wrap. With k = 10, n = 74 passes and n =
    // 75 is one repair symbol too many.
    return params.n > params.k + kMaxRepairSymbols ? kFecTooManyRepairs : kFecOk;
}

class CRsFecScheme final : public IFecScheme {
public:
    // Each object counts as one user of the code cache from construction to destruction. Copying
    // is disabled because a copy would drop a user that it had never added.
    CRsFecScheme() { rs_code_cache_add_user(); }
    ~CRsFecScheme() override { rs_code_cache_drop_user(); }
    CRsFecScheme(const CRsFecScheme&) = delete;
    CRsFecScheme& operator=(const CRsFecScheme&) = delete;

    int32_t GetSchemeType() const override { return kFecSchemeReedSolomon; }
    int32_t GetMaxSrcSymbolCount() const override { return kMaxSourceSymbols; }
    int32_t GetMaxRepairSymbolCount() const override { return kMaxRepairSymbols; }
    int32_t GetMaxPacketSize() const override { return MAX_PACKET_SIZE; }
    int32_t GetLengthFieldSize() const override { return static_cast<int32_t>(FieldSize()); }
    int32_t Encode(const FecCodeParams& params, const FecSymbolDesc* sources, FecSymbolDesc* repairs) override;
    int32_t Decode(const FecCodeParams& params, const FecSymbolDesc* received, FecSymbolDesc* outputs) override;

    // Affects the layout of symbols from the next call on. The encoding and the decoding side need
    // the same mode, or the field and the data are taken from the wrong offsets.
    int32_t SetLengthMode(uint32_t mode) override
    {
        m_lengthMode = mode;
        return kFecOk;
    }

private:
    // These three helpers define the symbol layout. For 1000 data bytes, kFecLengthFirst puts the
    // field at 0 and the data at 2, while kFecLengthLast puts the data at 0 and the field at 1000;
    // both make 1002 bytes. With kFecLengthNone the symbol is data alone.
    size_t FieldSize() const { return m_lengthMode == kFecLengthNone ? 0 : kLengthFieldSize; }
    size_t DataOffset() const { return m_lengthMode == kFecLengthFirst ? kLengthFieldSize : 0; }
    size_t FieldOffset(size_t dataLength) const { return m_lengthMode == kFecLengthFirst ? 0 : dataLength; }

    void LogInvalidParams(const FecCodeParams& params, FecResult result) const;
    FecResult Gather(const FecCodeParams& params, const FecSymbolDesc* received, ReceivedBlock& block) const;
    FecResult CheckLengths(const ReceivedBlock& block) const;
    FecResult Rebuild(const ReceivedBlock& block, FecSymbolDesc* outputs) const;

    // Filled by Decode and read by Rebuild, as k x k coefficients packed without gaps for the
    // current k. Because it is a member, two Decode calls on one object must not overlap.
    std::array<uint8_t, size_t{kMaxSourceSymbols} * kMaxSourceSymbols> m_decodingMatrix{};
    uint32_t m_lengthMode = kFecLengthNone;
};

void CRsFecScheme::LogInvalidParams(const FecCodeParams& params, FecResult result) const
{
    if (result == kFecInvalidArgument)
        SCHEME_LOG(Warning, "Invalid para, kk = " << params.k << ", nn = " << params.n);
    else if (result == kFecTooManySources)
        SCHEME_LOG(Warning, "Invalid para, kk = " << params.k << ", m_nMaxNumSrcSymbol = " << kMaxSourceSymbols);
    else
        SCHEME_LOG(Warning, "Invalid para, kk = " << params.k << ", m_nMaxNumSrcSymbol = " << kMaxSourceSymbols
                                                  << ", nn = " << params.n);
}

int32_t CRsFecScheme::Encode(const FecCodeParams& params, const FecSymbolDesc* sources, FecSymbolDesc* repairs)
{
    if (sources == nullptr || repairs == nullptr)
        return kFecInvalidArgument;
    if (const FecResult result = CheckParams(params); result != kFecOk) {
        LogInvalidParams(params, result);
        return result;
    }

    // Source i becomes operand i, and so meets coefficient i of each row. Reordering the sources
    // would change the repair symbols.
    Operands symbols;
    size_t longest = 0;
    for (const FecSymbolDesc& source : std::span(sources, params.k)) {
        symbols.Add({source.data, source.length}, source.length);
        longest = std::max<size_t>(longest, source.length);
    }
    if (longest == 0 || longest > MAX_PACKET_SIZE) {
        SCHEME_LOG(Warning, "CRsFecScheme::Encode(), max packet size is "
                                << longest << ", bigger than MAX_PACKET_SIZE (" << MAX_PACKET_SIZE << "), skip it!");
        return kFecBadLength;
    }
    const RsCodeModel* code = rs_code_get(params.k, params.n);
    if (code == nullptr)
        return kFecCodeFailed;
    // The coded length takes room in the repair symbol too. With a two-byte field the longest
    // source may have 1598 bytes; 1599 passes the check above and stops here.
    if (longest + FieldSize() > MAX_PACKET_SIZE)
        return kFecSymbolTooLong;

    const uint32_t repairCount = params.n - params.k;
    std::array<const uint8_t*, kMaxRepairSymbols> rows;
    std::array<uint8_t*, kMaxRepairSymbols> regions;
    // All the failure returns lie above this loop, so a failed call leaves the repairs untouched.
    for (uint32_t r = 0; r < repairCount; ++r) {
        FecSymbolDesc& repair = repairs[r];
        repair.length = static_cast<uint16_t>(longest + FieldSize());
        repair.index = static_cast<uint16_t>(params.k + r);
        rows[r] = code->Row(repair.index);
        regions[r] = repair.data + DataOffset();
        if (FieldSize() != 0) {
            CByteWriter field({repair.data + FieldOffset(longest), kLengthFieldSize});
            field.WriteU16(symbols.CombineLengthFields(rows[r]));
        }
    }
    // One product covers all the repairs, which lets a kernel compute several outputs per pass
    // over the sources. Shorter sources count as padded with zeros up to `longest`.
    symbols.CombineRegions(rows.data(), regions.data(), repairCount, longest);
    return kFecOk;
}

int32_t CRsFecScheme::Decode(const FecCodeParams& params, const FecSymbolDesc* received, FecSymbolDesc* outputs)
{
    if (received == nullptr || outputs == nullptr)
        return kFecInvalidArgument;
    if (const FecResult result = CheckParams(params); result != kFecOk)
        return result;

    ReceivedBlock block;
    if (const FecResult result = Gather(params, received, block); result != kFecOk)
        return result;
    if (const FecResult result = CheckLengths(block); result != kFecOk)
        return result;

    const RsCodeModel* code = rs_code_get(params.k, params.n);
    if (code == nullptr)
        return kFecCodeFailed;
    // The indexes go in by order of arrival, so column i of the result belongs to received symbol
    // i and row j rebuilds source j.
    if (const int result = bld_dec_mat(*code, m_decodingMatrix.data(), block.indexes.data()); result != 0) {
        SCHEME_LOG(Warning, "CRsFecScheme::Decode(), bld_dec_mat failed! model->k = " << code->k << ", model->n = "
                                                                                      << code->n << ", ret=" << result);
        return kFecCodeFailed;
    }
    return Rebuild(block, outputs);
}

// Reads exactly k entries of `received`. Source symbols are plain packets whose length comes from
// the descriptor; repair symbols are split into data and coded length field.
FecResult CRsFecScheme::Gather(const FecCodeParams& params, const FecSymbolDesc* received, ReceivedBlock& block) const
{
    for (const FecSymbolDesc& symbol : std::span(received, params.k)) {
        if (symbol.index >= params.n) {
            SCHEME_LOG(Error, "CRsFecScheme::Decode(), index = " << symbol.index << ", pParam->n =" << params.n);
            return kFecInvalidArgument;
        }
        block.indexes[block.symbols.count] = symbol.index;
        if (symbol.index < params.k) {
            block.sourcePresent.set(symbol.index);
            block.symbols.Add({symbol.data, symbol.length}, symbol.length);
            block.longestSource = std::max<size_t>(block.longestSource, symbol.length);
            continue;
        }

        // Without this check the subtraction below would wrap around for a symbol shorter than its
        // field.
        if (symbol.length < FieldSize())
            return kFecBadLength;
        const size_t dataLength = symbol.length - FieldSize();
        CByteReader field({symbol.data + FieldOffset(dataLength), FieldSize()});
        block.symbols.Add({symbol.data + DataOffset(), dataLength}, field.ReadU16());
        block.longestRepair = std::max(block.longestRepair, dataLength);
        ++block.repairCount;
    }
    // Without a repair symbol there is nothing to rebuild from, and the caller gets a result of
    // its own for that case.
    return block.repairCount == 0 ? kFecNoRepairSymbol : kFecOk;
}

FecResult CRsFecScheme::CheckLengths(const ReceivedBlock& block) const
{
    // Encode makes each repair as long as the longest source, so a source longer than all the
    // repairs does not fit the block. The kernels also require that no input exceeds the output
    // length, which is longestRepair.
    if (block.longestSource > block.longestRepair) {
        SCHEME_LOG(Warning, "CRsFecScheme::Decode(), src packet size is bigger than fec packet, skip it!");
        return kFecBadLength;
    }
    // Sources that arrived but are all empty are refused. A block that consists of repair symbols
    // alone passes, although longestSource is 0 there too.
    const bool onlyEmptySources = block.longestSource == 0 && block.sourcePresent.any();
    if (onlyEmptySources || block.longestRepair == 0 || block.longestRepair > MAX_PACKET_SIZE) {
        SCHEME_LOG(Warning, "CRsFecScheme::Decode(), max packet size is " << block.longestSource
                                                                          << ", bigger than MAX_PACKET_SIZE, skip it!");
        return kFecBadLength;
    }
    return kFecOk;
}

// Walks the source indexes upwards and packs the gaps into consecutive outputs. With k = 3 and
// symbols 0, 2 and 3 received, source 1 is missing: outputs[0] gets index 1 and the matrix row
// that starts at offset 3.
FecResult CRsFecScheme::Rebuild(const ReceivedBlock& block, FecSymbolDesc* outputs) const
{
    const size_t k = block.symbols.count;
    std::array<const uint8_t*, kMaxSourceSymbols> rows;
    std::array<uint8_t*, kMaxSourceSymbols> regions;
    size_t missing = 0;
    for (size_t source = 0; source < k; ++source) {
        if (block.sourcePresent[source])
            continue;
        FecSymbolDesc& output = outputs[missing];
        output.index = static_cast<uint16_t>(source);
        rows[missing] = &m_decodingMatrix[source * k];
        regions[missing] = output.data;
        if (FieldSize() != 0) {
            // The length comes from the peer; beyond the symbol it would hand out what the buffer held before.
            const uint16_t length = block.symbols.CombineLengthFields(rows[missing]);
            if (length > block.longestRepair)
                return kFecBadLength;
            output.length = length;
        }
        ++missing;
    }
    // Runs only after all the lengths have passed, so a bad length leaves the output data
    // unwritten, though some indexes and lengths may be set. Each output receives longestRepair
    // bytes; those beyond the packet's own length are padding.
    block.symbols.CombineRegions(rows.data(), regions.data(), missing, block.longestRepair);
    return kFecOk;
}

} // namespace

// On failure `*scheme` is not touched. On success the caller owns the object and releases it with
// DestroyFecScheme.
int32_t CreateFecScheme(uint32_t type, IFecScheme** scheme)
{
    if (type != kFecSchemeReedSolomon || scheme == nullptr)
        return kFecUnknownScheme;
    *scheme = new CRsFecScheme;
    return kFecOk;
}

int32_t DestroyFecScheme(IFecScheme** scheme)
{
    if (scheme == nullptr || *scheme == nullptr)
        return kFecInvalidArgument;
    delete *scheme;
    *scheme = nullptr;
    return kFecOk;
}

FecSchemePtr MakeWireFecScheme()
{
    // The smart pointer takes ownership at once, and its deleter ends in DestroyFecScheme.
    FecSchemePtr scheme(new CRsFecScheme);
    scheme->SetLengthMode(kFecLengthFirst);
    return scheme;
}

} // namespace rova
