#pragma once

#include "simulcast/codec_registry.h"
#include "simulcast/fci_message.h"
#include "support/bytes.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace qrtp::test {

/// The outbound codecs of a session, as a received request sees them.
class CFakeCodecRegistry : public ISimulcastCodecRegistry {
public:
    void Register(CodecType codec, uint8_t payloadType)
    {
        const std::lock_guard lock(m_mutex);
        m_payloadTypes[codec] = payloadType;
    }

    uint8_t GetPayloadTypeByCodecType(CodecType codecType) const override
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_payloadTypes.find(codecType);
        return found != m_payloadTypes.end() ? found->second : 0;
    }

    CodecType GetCodecTypeByPayloadType(uint8_t payloadType) const override
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& [codec, registered] : m_payloadTypes) {
            if (registered == payloadType)
                return codec;
        }
        return CODEC_TYPE_NONE;
    }

private:
    mutable std::mutex m_mutex;
    std::map<CodecType, uint8_t> m_payloadTypes;
};

inline Bytes EncodeMessage(CRTCPFciBaseMsg& message)
{
    Bytes bytes(message.GetLength());
    auto length = static_cast<uint16_t>(bytes.size());
    EXPECT_EQ(message.EncodeTo(bytes.data(), length), QRTP_ERR_NOERR);
    bytes.resize(length);
    return bytes;
}

inline Result DecodeMessage(CRTCPFciBaseMsg& message, const Bytes& bytes)
{
    auto length = static_cast<uint16_t>(bytes.size());
    return message.DecodeFrom(bytes.data(), length);
}

} // namespace qrtp::test
