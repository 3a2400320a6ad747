#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rova {

constexpr uint32_t kFecSchemeReedSolomon = 1;

/// Most source symbols, and most repair symbols, of one block.
constexpr uint32_t kMaxSourceSymbols = 64;
constexpr uint32_t kMaxRepairSymbols = 64;
/// Most encoding symbols of one block.
constexpr uint32_t MAX_BLOCK_SIZE_N = kMaxSourceSymbols + kMaxRepairSymbols;
/// Bytes of the longest symbol, and of every buffer that a scheme writes to.
constexpr size_t MAX_PACKET_SIZE = 1600;
/// Bytes of the longest RTP packet that is protected, and of the longest repair packet.
constexpr size_t kMaxProtectedPacketSize = 1504;
constexpr size_t kLengthFieldSize = 2;

/// Results of the scheme's operations.
enum FecResult : int32_t {
    kFecOk = 0,
    kFecInvalidArgument = -1,
    kFecUnknownScheme = -3,
    kFecTooManySources = -4,
    kFecTooManyRepairs = -5,
    kFecBadLength = -6,
    kFecNoRepairSymbol = -9,
    kFecCodeFailed = -10,
    kFecSymbolTooLong = -11,
};

/// Where a symbol carries its packet's length, as two big-endian bytes that are coded like the rest.
enum FecLengthMode : uint32_t {
    kFecLengthNone = 0,
    /// The mode used on the wire.
    kFecLengthFirst = 1,
    kFecLengthLast = 2,
};

struct FecCodeParams {
    /// Source symbols in the block.
    uint32_t k = 0;
    /// Source and repair symbols.
    uint32_t n = 0;
};

struct FecSymbolDesc {
    uint8_t* data = nullptr;
    uint16_t length = 0;
    /// The encoding-symbol index: below k for a source symbol, k to n - 1 for a repair symbol.
    uint16_t index = 0;
};

/// An erasure code over plain buffers. One thread at a time; separate objects are independent.
class IFecScheme {
public:
    virtual ~IFecScheme() = default;

    virtual int32_t GetSchemeType() const = 0;
    virtual int32_t GetMaxSrcSymbolCount() const = 0;
    virtual int32_t GetMaxRepairSymbolCount() const = 0;
    virtual int32_t GetMaxPacketSize() const = 0;
    virtual int32_t GetLengthFieldSize() const = 0;

    /// Makes n - k repair symbols of k source packets, which are taken in array order and may differ in length. Each
    /// repair's `data` points to MAX_PACKET_SIZE bytes; its length and index are filled in. Returns a FecResult.
    virtual int32_t Encode(const FecCodeParams& params, const FecSymbolDesc* sources, FecSymbolDesc* repairs) = 0;

    /// Rebuilds the missing source packets, in ascending order of index, from any k symbols of the block. There is one
    /// output for each repair symbol among them, whose `data` points to MAX_PACKET_SIZE bytes. Without a length field
    /// the outputs' lengths are left as they are. Returns a FecResult.
    virtual int32_t Decode(const FecCodeParams& params, const FecSymbolDesc* received, FecSymbolDesc* outputs) = 0;

    /// Takes a FecLengthMode; an unknown one acts as kFecLengthLast.
    virtual int32_t SetLengthMode(uint32_t mode) = 0;
};

/// kFecUnknownScheme unless the type is kFecSchemeReedSolomon and `scheme` is not null. Throws when memory runs out.
int32_t CreateFecScheme(uint32_t type, IFecScheme** scheme);
/// Destroys the scheme and clears the pointer; kFecInvalidArgument when there is none.
int32_t DestroyFecScheme(IFecScheme** scheme);

struct FecSchemeDeleter {
    void operator()(IFecScheme* scheme) const { DestroyFecScheme(&scheme); }
};
using FecSchemePtr = std::unique_ptr<IFecScheme, FecSchemeDeleter>;

/// The scheme of repair packets: Reed-Solomon, with the length ahead of each packet.
FecSchemePtr MakeWireFecScheme();

} // namespace rova
