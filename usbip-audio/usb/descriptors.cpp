#include "usbip-audio/usb/descriptors.hpp"

#include <initializer_list>

namespace vx::usbip {

namespace {

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// Decodes UTF-8 into UTF-16 code units; an invalid sequence becomes U+FFFD.
std::vector<char16_t> utf16_units(std::string_view text) {
    std::vector<char16_t> units;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    while (i < text.size()) {
        const std::uint8_t b0 = byte(i);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        const auto cont = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0 && cont(i + 1)) {
            cp = ((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
            len = cp >= 0x80 ? 2 : 1;
            if (cp < 0x80) cp = 0xFFFD;
        } else if ((b0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            cp = ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            len = 3;
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        } else if ((b0 & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = ((b0 & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                 (byte(i + 3) & 0x3Fu);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return units;
}

}  // namespace

Bytes string_descriptor(std::string_view utf8_text) {
    auto units = utf16_units(utf8_text);
    if (units.size() > 126) units.resize(126);
    Bytes out;
    out.reserve(2 + 2 * units.size());
    out.push_back(static_cast<std::uint8_t>(2 + 2 * units.size()));
    out.push_back(3);
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

DescriptorSet build_descriptors(DeviceKind kind, std::string_view product_name, std::uint16_t product_id,
                                std::string_view serial_number) {
    const bool mic = kind == DeviceKind::microphone;
    DescriptorSet set;
    set.product_name = std::string(product_name);
    set.kind = kind;
    set.strings[0] = {0x04, 0x03, 0x09, 0x04};
    set.strings[1] = string_descriptor("Vexorandel");
    set.strings[2] = string_descriptor(product_name);
    set.strings[3] = string_descriptor(serial_number);

    set.device = {0x12,
                  0x01,
                  0x10,
                  0x01,
                  0x00,
                  0x00,
                  0x00,
                  0x40,
                  0xFF,
                  0xFF,
                  static_cast<std::uint8_t>(product_id & 0xFF),
                  static_cast<std::uint8_t>(product_id >> 8),
                  0x01,
                  0x00,
                  0x01,
                  0x02,
                  0x03,
                  0x01};

    Bytes& c = set.configuration;
    append(c, {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32});
    // Audio control: input terminal -> feature unit (master mute + volume) -> output terminal.
    append(c, {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
    append(c, {0x09, 0x24, 0x01, 0x00, 0x01, 0x28, 0x00, 0x01, 0x01});
    append(c, {0x0C, 0x24, 0x02, 0x01, 0x01, static_cast<std::uint8_t>(mic ? 0x02 : 0x01), 0x00, 0x02, 0x03, 0x00, 0x00,
               0x00});
    append(c, {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00});
    append(c, {0x09, 0x24, 0x03, 0x03, 0x01, static_cast<std::uint8_t>(mic ? 0x01 : 0x03), 0x00, 0x02, 0x00});
    // Audio streaming: idle alternate 0, alternate 1 with 48 kHz 16-bit stereo, 192 bytes per frame.
    append(c, {0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
    append(c, {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
    append(c, {0x07, 0x24, 0x01, static_cast<std::uint8_t>(mic ? 0x03 : 0x01), 0x01, 0x01, 0x00});
    append(c, {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00});
    append(c, {0x09, 0x05, static_cast<std::uint8_t>(mic ? 0x81 : 0x01), static_cast<std::uint8_t>(mic ? 0x0D : 0x09),
               0xC0, 0x00, 0x01, 0x00, 0x00});
    append(c, {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
    c[2] = static_cast<std::uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return set;
}

std::optional<Bytes> get_descriptor(const DescriptorSet& set, std::uint8_t type, std::uint8_t index) {
    switch (type) {
        case 1:
            if (index == 0) return Bytes(set.device.begin(), set.device.end());
            return std::nullopt;
        case 2:
            if (index == 0) return set.configuration;
            return std::nullopt;
        case 3:
            if (index < set.strings.size()) return set.strings[index];
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace vx::usbip
