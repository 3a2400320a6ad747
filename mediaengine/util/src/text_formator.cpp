#include "util/text_formator.h"

#include <array>
#include <charconv>

namespace {

constexpr size_t kMaxNumberChars = 32;
constexpr int kSignificantDigits = 6;
constexpr int kHexBase = 16;

template <class... Args>
CCmTextFormator& AppendNumber(CCmTextFormator& text, Args... numberAndFormat)
{
    std::array<char, kMaxNumberChars> digits{};
    const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), numberAndFormat...).ptr;
    return text << std::string_view(digits.data(), static_cast<size_t>(end - digits.data()));
}

} // namespace

CCmTextFormator& CCmTextFormator::operator<<(std::string_view text)
{
    m_length += text.copy(m_buffer + m_length, m_size - m_length);
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(const char* text)
{
    return *this << std::string_view(text != nullptr ? text : "(null)");
}

CCmTextFormator& CCmTextFormator::operator<<(char character)
{
    return *this << std::string_view(&character, 1);
}

CCmTextFormator& CCmTextFormator::operator<<(double value)
{
    return AppendNumber(*this, value, std::chars_format::general, kSignificantDigits);
}

CCmTextFormator& CCmTextFormator::operator<<(const void* address)
{
    return *this << "0x" << CCmHex{reinterpret_cast<uintptr_t>(address)};
}

CCmTextFormator& CCmTextFormator::operator<<(CCmHex number)
{
    return AppendNumber(*this, number.value, kHexBase);
}

CCmTextFormator& CCmTextFormator::AppendSigned(int64_t value)
{
    return AppendNumber(*this, value);
}

CCmTextFormator& CCmTextFormator::AppendUnsigned(uint64_t value)
{
    return AppendNumber(*this, value);
}
