#include <ixo/printable.hpp>

namespace ixo {

namespace {

// Length of the valid UTF-8 sequence of a printable character at text[i]
// (from 2 to 4 bytes), or 0 when the bytes there are no such sequence.
size_t utf8_printable_length(const std::string& text, size_t i)
{
    const auto byte          = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        if (lead == 0xc2)
            lo = 0xa0; // U+0080 to U+009F are the C1 controls
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        if (lead == 0xe0)
            lo = 0xa0; // overlong
        else if (lead == 0xed)
            hi = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        if (lead == 0xf0)
            lo = 0x90; // overlong
        else if (lead == 0xf4)
            hi = 0x8f; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < len || byte(1) < lo || byte(1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xbf)
            return 0;
    return len;
}

} // namespace

std::string printable(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t len = c >= 0x80 ? utf8_printable_length(text, i) : 0;
        if (len > 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
        ++i;
    }
    return out;
}

} // namespace ixo
