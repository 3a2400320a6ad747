/*
 * Keeps which RTP header extensions a session offers and which ids signalling agreed for them.
 * Both rest on tables indexed by extension type, for URIs, element lengths and codecs. The URIs
 * are built from host names that can change at run time, and lookups read the current set without
 * a lock. An offer is a bit mask per media that a query turns into URIs. A registry maps an agreed
 * URI back to its type and stores the id, after which the type's handler becomes available to the
 * packet paths.
 */
#include "packet/rtp_extension_manager.h"

#include "base/trace.h"
#include "qrtp/rtp_header.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qrtp {

namespace {

constexpr uint32_t kTypeCount = RTPEXT_MaxCount;

// URI tables: a host and a path, or a whole URN.

enum class Host : uint8_t { None, Library, CaptureTime, Experiments, TransportWide, Invalid };

struct UriRow {
    Host host;
    const char* path;
};

constexpr UriRow kInvalidRow{Host::Invalid, ""};
constexpr UriRow kVidRow{Host::Library, "/virtualid"};
constexpr UriRow kAudioLevelRow{Host::None, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"};
constexpr UriRow kTOffsetRow{Host::None, "urn:ietf:params:rtp-hdrext:toffset"};
constexpr UriRow kTimestamp100usRow{Host::Library, "/timestamp#100us"};
constexpr UriRow kNamedMediaGroupRow{Host::Library, "/namedmediagroup"};
constexpr UriRow kNTP64Row{Host::None, "urn:ietf:params:rtp-hdrext:ntp-64"};
constexpr UriRow kAbsCaptureTimeRow{Host::CaptureTime,
                                    "/src/+/refs/heads/main/docs/native-code/rtp-hdrext/abs-capture-time"};
constexpr UriRow kAbsCaptureTimeExpRow{Host::Experiments, "/experiments/rtp-hdrext/abs-capture-time"};
constexpr UriRow kTWCCRow{Host::TransportWide, "/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"};
constexpr UriRow kAbsSendTimeRow{Host::Experiments, "/experiments/rtp-hdrext/abs-send-time"};

using UriRows = std::array<UriRow, kTypeCount>;

// The position in this table is the extension type, so the order must be that of the enumeration;
// kTWCCRow, for one, stands at index 11. With a row too few the table would still compile: the
// last entry would become a Host::None row with a null path, which UriOf cannot turn into a
// string.
constexpr UriRows kAudioRows = {
    kVidRow,
    kAudioLevelRow,
    kTOffsetRow,
    kTimestamp100usRow,
    kNamedMediaGroupRow,
    kNTP64Row,
    {Host::Library, "/cssync"},
    kInvalidRow,
    kAbsCaptureTimeRow,
    kAbsCaptureTimeExpRow,
    kInvalidRow,
    kTWCCRow,
    kAbsSendTimeRow,
};
// Types 1, 4, 6, 7 and 10 stand for other extensions here than in the audio table, so a type
// number has no meaning without its media.
constexpr UriRows kVideoRows = {
    kVidRow,
    {Host::Library, "/framemarking"},
    kTOffsetRow,
    kTimestamp100usRow,
    {Host::Library, "/priority"},
    kNTP64Row,
    {Host::None, "urn:3gpp:video-orientation"},
    {Host::Library, "/av1"},
    kAbsCaptureTimeRow,
    kAbsCaptureTimeExpRow,
    {Host::Library, "/namedmediagrouplist"},
    kTWCCRow,
    kAbsSendTimeRow,
};
// Differs from the audio table in type 6 alone. It serves the offers; CRTPHeaderExtManager looks
// game state up in the audio table.
constexpr UriRows kGameStateRows = {
    kVidRow,     kAudioLevelRow, kTOffsetRow,     kTimestamp100usRow, kNamedMediaGroupRow,
    kNTP64Row,   kInvalidRow,    kInvalidRow,     kAbsCaptureTimeRow, kAbsCaptureTimeExpRow,
    kInvalidRow, kTWCCRow,       kAbsSendTimeRow,
};

enum Table : uint8_t { kAudioTable, kVideoTable, kGameStateTable, kTableCount };

using UriTables = std::array<std::array<std::string, kTypeCount>, kTableCount>;

// A row without a host is returned as it stands. The others are joined as scheme, host and path,
// and the paths begin with a slash, so a host must carry neither a scheme nor a closing slash.
std::string UriOf(const UriRow& row, RTPExtensionType type, const RTPExtensionUriHosts& hosts)
{
    // The absolute capture time is defined under the secure scheme.
    const char* scheme = type == RTPEXT_AbsCaptureTime ? "https://" : "http://";
    switch (row.host) {
    case Host::None: return row.path;
    case Host::Library: return scheme + hosts.library + row.path;
    case Host::CaptureTime: return scheme + hosts.captureTime + row.path;
    case Host::Experiments: return scheme + hosts.experiments + row.path;
    case Host::TransportWide: return scheme + hosts.transportWide + row.path;
    case Host::Invalid: break;
    }
    return kInvalidRTPHeaderExtension;
}

/// The tables of the current hosts. Tables that were replaced are kept, since callers hold their texts.
class CUriTables {
public:
    static CUriTables& Instance()
    {
        // Allocated and never destroyed, so that texts handed out stay readable while other static
        // objects are torn down at exit.
        static auto& tables = *new CUriTables;
        return tables;
    }

    // The acquire load pairs with the release store in SetHosts: a thread that sees the new
    // pointer also sees the finished strings behind it.
    const UriTables& Current() const { return *m_current.load(std::memory_order_acquire); }

    void SetHosts(const RTPExtensionUriHosts& hosts)
    {
        const std::scoped_lock lock(m_mutex);
        m_hosts = hosts;
        // The set is complete and owned by m_all before it is published. Each call adds a set,
        // even for unchanged hosts, so memory grows with the number of calls.
        m_all.push_back(Build(hosts));
        m_current.store(m_all.back().get(), std::memory_order_release);
    }

    RTPExtensionUriHosts Hosts() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_hosts;
    }

private:
    CUriTables()
    {
        m_all.push_back(Build(m_hosts));
        m_current.store(m_all.back().get());
    }

    static std::unique_ptr<UriTables> Build(const RTPExtensionUriHosts& hosts)
    {
        auto tables = std::make_unique<UriTables>();
        // This order must follow the Table enumeration, by which the result is indexed.
        const UriRows* rows[kTableCount] = {&kAudioRows, &kVideoRows, &kGameStateRows};
        for (size_t table = 0; table < kTableCount; ++table) {
            for (uint32_t type = 0; type < kTypeCount; ++type)
                (*tables)[table][type] = UriOf((*rows[table])[type], static_cast<RTPExtensionType>(type), hosts);
        }
        return tables;
    }

    mutable std::mutex m_mutex;
    RTPExtensionUriHosts m_hosts;
    // The unique pointers keep a set at its address when the vector grows, which m_current and the
    // texts held by callers rely on.
    std::vector<std::unique_ptr<UriTables>> m_all;
    std::atomic<const UriTables*> m_current{nullptr};
};

Table TableOf(QRTPSessionType sessionType)
{
    if (IsAudioSession(sessionType))
        return kAudioTable;
    return sessionType == QRTP_SESSION_GAMESTATE ? kGameStateTable : kVideoTable;
}

const char* UriIn(Table table, uint32_t type)
{
    if (type >= kTypeCount) {
        QRTP_ASSERT_FAILED("type < RTPEXT_MaxCount");
        return kInvalidRTPHeaderExtension;
    }
    // The pointer outlives a change of hosts but keeps the text of the former ones, so a caller
    // that needs the current URI has to ask again.
    return CUriTables::Instance().Current()[table][type].c_str();
}

// Offers at first: the last character is type 0.
constexpr std::string_view kDefaultAudioMask = "0000100011111";
constexpr std::string_view kDefaultVideoMask = "0010111001111";
constexpr std::string_view kDefaultGameStateMask = "0000000001101";

// The game state text 0000000001101 has ones at places 0, 2 and 3 from the right, which gives 1 +
// 4 + 8 = 13. Characters other than 1 count as off.
constexpr uint32_t MaskFromBits(std::string_view bits)
{
    uint32_t mask = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[bits.size() - 1 - i] == '1')
            mask |= 1U << i;
    }
    return mask;
}

constexpr uint32_t Bit(RTPExtensionType type)
{
    return 1U << type;
}

// Element lengths of the one-byte form, by type.
constexpr std::array<uint8_t, kTypeCount> kAudioLengths = {1, 1, 3, 7, 1, 8, 3, 0, 16, 16, 0, 2, 3};
// Data bytes without the element header. Video differs from audio at types 6, 7 and 10; audio has
// 0 at types 7 and 10, which it lacks.
constexpr std::array<uint8_t, kTypeCount> kVideoLengths = {1, 1, 3, 7, 1, 8, 1, 1, 16, 16, 2, 2, 3};

using Handlers = std::array<RTPHeaderExtHandler, kTypeCount>;

constexpr RTPHeaderExtBuilder kBuildPlaceholder = &RTPHEADEREXTPlaceholder;
constexpr RTPHeaderExtParser kParsePlaceholder = &RTPHEADEREXTPlaceholder;

// Indexed by type like the URIs and the lengths. The three must change together, or an element
// agreed under one URI would run through the codec of another.
constexpr Handlers kVideoHandlers = {{
    {RTPHeaderExtVidBuilder, RTPHeaderExtVidParser},
    {RTPHeaderExtFrameMarkingBuilder, RTPHeaderExtFrameMarkingParser},
    {RTPHeaderExtTOffsetBuilder, RTPHeaderExtTOffsetParser},
    {RTPHeaderExtTimestamp100usBuilder, RTPHeaderExtTimestamp100usParser},
    {RTPHeaderExtPriorityBuilder, RTPHeaderExtPriorityParser},
    {RTPHeaderExtNTP64Builder, RTPHeaderExtNTP64Parser},
    {RTPHeaderExtCVOBuilder, RTPHeaderExtCVOParser},
    {RTPHeaderExtAV1DescBuilder, RTPHeaderExtAV1DescParser},
    {RTPHeaderExtAbsCaptureTimeBuilder, RTPHeaderExtAbsCaptureTimeParser},
    {RTPHeaderExtAbsCaptureTimeExpBuilder, RTPHeaderExtAbsCaptureTimeExpParser},
    {RTPHeaderExtNamedMediaGroupListBuilder, RTPHeaderExtNamedMediaGroupListParser},
    {RTPHeaderExtTWCCBuilder, RTPHeaderExtTWCCParser},
    {RTPHeaderExtAbsSendTimeBuilder, RTPHeaderExtAbsSendTimeParser},
}};

constexpr Handlers kAudioHandlers = {{
    {RTPHeaderExtVidBuilder, RTPHeaderExtVidParser},
    {RTPHeaderExtAudioLevelBuilder, RTPHeaderExtAudioLevelParser},
    {RTPHeaderExtTOffsetBuilder, RTPHeaderExtTOffsetParser},
    {RTPHeaderExtTimestamp100usBuilder, RTPHeaderExtTimestamp100usParser},
    {RTPHeaderExtNamedMediaGroupBuilder, RTPHeaderExtNamedMediaGroupParser},
    {RTPHeaderExtNTP64Builder, RTPHeaderExtNTP64Parser},
    {RTPHeaderExtCSSyncBuilder, RTPHeaderExtCSSyncParser},
    {kBuildPlaceholder, kParsePlaceholder},
    {RTPHeaderExtAbsCaptureTimeBuilder, RTPHeaderExtAbsCaptureTimeParser},
    {RTPHeaderExtAbsCaptureTimeExpBuilder, RTPHeaderExtAbsCaptureTimeExpParser},
    {kBuildPlaceholder, kParsePlaceholder},
    {RTPHeaderExtTWCCBuilder, RTPHeaderExtTWCCParser},
    {RTPHeaderExtAbsSendTimeBuilder, RTPHeaderExtAbsSendTimeParser},
}};

/// The one-byte-form element header, before its data.
constexpr uint32_t kElementHeaderBytes = 1;

} // namespace

void SetRTPExtensionUriHosts(const RTPExtensionUriHosts& hosts)
{
    // Managers store no URI texts, so a change reaches their very next lookup. Ids registered
    // before it stay in force, as they are kept by type.
    CUriTables::Instance().SetHosts(hosts);
}

RTPExtensionUriHosts GetRTPExtensionUriHosts()
{
    return CUriTables::Instance().Hosts();
}

const char* GetAudioRTPHeaderExtName(uint32_t type)
{
    return UriIn(kAudioTable, type);
}

const char* GetVideoRTPHeaderExtName(uint32_t type)
{
    return UriIn(kVideoTable, type);
}

// The offers.

CBuiltinRTPHeaderExtManager::CBuiltinRTPHeaderExtManager()
    : m_audioMask(MaskFromBits(kDefaultAudioMask)),
      m_videoMask(MaskFromBits(kDefaultVideoMask)),
      m_gameStateMask(MaskFromBits(kDefaultGameStateMask))
{}

const std::atomic<uint32_t>& CBuiltinRTPHeaderExtManager::MaskOf(QRTPSessionType sessionType) const
{
    switch (TableOf(sessionType)) {
    case kAudioTable: return m_audioMask;
    case kGameStateTable: return m_gameStateMask;
    default: return m_videoMask;
    }
}

std::atomic<uint32_t>& CBuiltinRTPHeaderExtManager::MaskOf(QRTPSessionType sessionType)
{
    // The as_const picks the const overload; without it this function would call itself without
    // end. Casting the const away is allowed because the object is not const here.
    return const_cast<std::atomic<uint32_t>&>(std::as_const(*this).MaskOf(sessionType));
}

Result CBuiltinRTPHeaderExtManager::TurnOnRTPHeaderExtensions(QRTPSessionType sessionType,
                                                              const RTPExtensionType* types, uint8_t count)
{
    QRTP_INFO_PLAIN("TurnOnRTPHeaderExtensions: sessionType="
                    << sessionType << ", extTypes=" << static_cast<const void*>(types) << ", extCount=" << count);
    if (count > kTypeCount)
        return QRTP_ERR_INVALID_PARAM;
    std::atomic<uint32_t>& mask = MaskOf(sessionType);
    // An empty list removes the defaults too, and it reports success. To offer an exact list,
    // clear the mask first and then add the types in a second call.
    if (types == nullptr || count == 0) {
        mask = 0;
        return QRTP_ERR_NOERR;
    }
    const Table table = TableOf(sessionType);
    for (const RTPExtensionType type : std::span(types, count)) {
        if (type >= kTypeCount) {
            QRTP_WARN_PLAIN("TurnOnRTPHeaderExtensions: Invalid extension type, sessionType="
                            << sessionType << ", extCount=" << count << ", extType=" << type);
            // A bad type is skipped and the rest of the list still counts; the result stays
            // QRTP_ERR_NOERR, so the trace is the one sign of it.
            continue;
        }
        // Types add to what is there: the audio default has types 0 to 4 and 8, which is 0x11F,
        // and adding type 11 makes it 0x91F.
        mask |= Bit(type);
        QRTP_INFO_PLAIN("TurnOnRTPHeaderExtensions: sessionType=" << sessionType << ", audio extType=" << type
                                                                  << ", extName=" << UriIn(table, type));
    }
    return QRTP_ERR_NOERR;
}

void CBuiltinRTPHeaderExtManager::ApplySwitches()
{
    // This switch and the next can add bits but not take them away. Turning one off after a query
    // leaves its extensions in the offer until an empty list clears the mask.
    if (m_absCaptureTimeExperimental) {
        for (auto* mask : {&m_audioMask, &m_videoMask, &m_gameStateMask})
            *mask |= Bit(RTPEXT_AbsCaptureTimeExperimental);
    }
    if (m_transportWide) {
        for (auto* mask : {&m_audioMask, &m_videoMask, &m_gameStateMask})
            *mask |= Bit(RTPEXT_TWCC) | Bit(RTPEXT_AbsSendTime);
    }
    // CSSync works both ways, so the switch overrides a CSSync bit set through
    // TurnOnRTPHeaderExtensions. It must stay with audio: index 6 of the video table is the video
    // orientation.
    if (m_csSync)
        m_audioMask |= Bit(RTPEXT_CSSync);
    else
        m_audioMask &= ~Bit(RTPEXT_CSSync);
}

Result CBuiltinRTPHeaderExtManager::ForEachEnabledExtension(QRTPSessionType sessionType,
                                                            const std::function<void(const char* uri)>& callback)
{
    if (!callback)
        return QRTP_ERR_INVALID_PARAM;
    // The switches are folded into the masks here, so GetMask shows their effect after a query,
    // not as soon as they are set.
    ApplySwitches();
    // The mask is read once, so changes made by the callback or another thread do not alter this
    // walk.
    const uint32_t mask = MaskOf(sessionType);
    const Table table = TableOf(sessionType);
    for (uint32_t type = 0; type < kTypeCount; ++type) {
        if ((mask & 1U << type) != 0)
            callback(UriIn(table, type));
    }
    return QRTP_ERR_NOERR;
}

// The registry of one direction.

CRTPHeaderExtManager::CRTPHeaderExtManager(bool video, bool builders) : m_video(video)
{
    const Handlers& handlers = video ? kVideoHandlers : kAudioHandlers;
    const auto& lengths = video ? kVideoLengths : kAudioLengths;
    for (uint32_t type = 0; type < kTypeCount; ++type) {
        m_entries[type].length = lengths[type];
        // One half of the handler is null by design, which ties a manager to its direction.
        // Lengths and handlers are written in this constructor alone, so the packet paths can read
        // them beside the atomic id without a lock.
        m_entries[type].handler = builders ? RTPHeaderExtHandler{handlers[type].build, nullptr}
                                           : RTPHeaderExtHandler{nullptr, handlers[type].parse};
    }
}

const char* CRTPHeaderExtManager::UriOf(uint32_t type) const
{
    return UriIn(m_video ? kVideoTable : kAudioTable, type);
}

Result CRTPHeaderExtManager::RegisterExt(uint32_t type, uint8_t id)
{
    if (type >= kTypeCount) {
        QRTP_ERROR_PLAIN("CRTPHeaderExtManager::RegisterExt: Invalid extension, extType=" << type << ", N="
                                                                                          << kTypeCount << QRTP_THIS);
        return QRTP_ERR_INVALID_PARAM;
    }
    {
        const std::scoped_lock lock(m_registrationMutex);
        // The id is stored first so that the sum below includes it. GetExtensionBlockLength takes
        // no lock of its own, so it can be called while the mutex is held.
        m_entries[type].id = id;
        m_blockLength = GetExtensionBlockLength();
    }
    if (type == RTPEXT_AbsCaptureTimeExperimental)
        m_absCaptureTimeExperimental = true;
    return QRTP_ERR_NOERR;
}

Result CRTPHeaderExtManager::RegisterExt(const char* uri, uint8_t id)
{
    // The terminator id and those above it are refused. An id of 0 passes this test and ends as a
    // removal in the other overload.
    if (uri == nullptr || id >= kOneByteTerminatorId) {
        QRTP_ERROR_PLAIN("CRTPHeaderExtManager::RegisterExt: Invalid paramter, extName=" << uri << ", extId=" << id
                                                                                         << QRTP_THIS);
        return QRTP_ERR_INVALID_PARAM;
    }
    QRTP_INFO_PLAIN("CRTPHeaderExtManager::RegisterExt:extName=" << uri << ", extId=" << id << QRTP_THIS);
    RTPExtensionType type = RTPEXT_VID;
    if (!GetExtTypeByURI(uri, type)) {
        QRTP_ERROR_PLAIN("CRTPHeaderExtManager::RegisterExt: Invalid extension, extName=" << uri << QRTP_THIS);
        return QRTP_ERR_INVALID_PARAM;
    }
    return RegisterExt(type, id);
}

void CRTPHeaderExtManager::TraceInvalidType(const char* operation, uint32_t type) const
{
    QRTP_ERROR_PLAIN("CRTPHeaderExtManager::" << operation << ": Invalid extension, extType=" << type
                                              << ", N=" << kTypeCount << QRTP_THIS);
}

bool CRTPHeaderExtManager::GetExtTypeByURI(const char* uri, RTPExtensionType& type) const
{
    if (uri == nullptr)
        return false;
    for (uint32_t candidate = 0; candidate < kTypeCount; ++candidate) {
        // A media's missing types cannot be registered under the text of their rows.
        const std::string_view candidateUri = UriOf(candidate);
        // The characters are compared, not the pointers, and the match is exact, case included. If
        // none fits, the caller's type is left untouched.
        if (candidateUri == uri && candidateUri != kInvalidRTPHeaderExtension) {
            type = static_cast<RTPExtensionType>(candidate);
            return true;
        }
    }
    return false;
}

uint32_t CRTPHeaderExtManager::GetExtensionBlockLength() const
{
    uint32_t bytes = 0;
    for (const RTPHeaderExtHandlerEntry& entry : m_entries) {
        // With type 0 (1 byte) and type 11 (2 bytes) registered, the sum is 2 + 3 = 5. The 4 bytes
        // of the block's own header make 9, rounded up to 12.
        if (entry.id != 0)
            bytes += kElementHeaderBytes + entry.length;
    }
    // With the 100-microsecond timestamp, the transmission offset is not counted.
    if (m_entries[RTPEXT_TOffset].id != 0 && m_entries[RTPEXT_Timestamp100us].id != 0)
        bytes -= kElementHeaderBytes + m_entries[RTPEXT_TOffset].length;
    // With both the offset (1 + 3) and the timestamp (1 + 7) registered, 12 bytes drop to 8 and
    // the result is 12. Nothing registered gives 0, as there is no block header to pay for either.
    return bytes == 0 ? 0 : RoundUpToWords(kRtpExtensionHeaderBytes + bytes);
}

} // namespace qrtp
