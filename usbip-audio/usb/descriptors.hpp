#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::usbip {

using Bytes = std::vector<std::uint8_t>;

enum class DeviceKind : std::uint8_t { microphone = 0, speaker = 1 };

// Everything a device tells the host about itself; built once at start.
struct DescriptorSet {
    std::string product_name;
    std::array<std::uint8_t, 18> device{};
    Bytes configuration;           // 110 bytes for both kinds
    std::array<Bytes, 4> strings;  // index 0: language list
    DeviceKind kind = DeviceKind::microphone;
};

DescriptorSet build_descriptors(DeviceKind kind, std::string_view product_name, std::uint16_t product_id,
                                std::string_view serial_number);

// bLength, type 3, then UTF-16LE code units (at most 126 of them).
Bytes string_descriptor(std::string_view utf8_text);

// Answers GET_DESCRIPTOR; nothing for anything the device does not have.
std::optional<Bytes> get_descriptor(const DescriptorSet& set, std::uint8_t type, std::uint8_t index);

}  // namespace vx::usbip
