#pragma once

// USB/IP 1.1.1 messages: layouts, encoders and the decoders the session and the fuzzer share.
// Header fields are big-endian; the setup packet and the data are raw bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "usbip-audio/usb/descriptors.hpp"

namespace vx::usbip {

struct VirtualDevice;

inline constexpr std::uint16_t usbip_version = 0x0111;
inline constexpr std::uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr std::uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr std::uint16_t OP_REP_IMPORT = 0x0003;

inline constexpr std::uint32_t USBIP_CMD_SUBMIT = 1;
inline constexpr std::uint32_t USBIP_CMD_UNLINK = 2;
inline constexpr std::uint32_t USBIP_RET_SUBMIT = 3;
inline constexpr std::uint32_t USBIP_RET_UNLINK = 4;

inline constexpr std::int32_t status_ok = 0;
inline constexpr std::int32_t status_stall = -32;      // EPIPE
inline constexpr std::int32_t status_unlinked = -104;  // ECONNRESET

inline constexpr std::uint32_t max_transfer_length = 16'777'216;
inline constexpr std::uint32_t max_iso_packets = 4096;
inline constexpr std::uint32_t not_isochronous = 0xFFFFFFFF;

inline constexpr std::size_t op_header_size = 8;
inline constexpr std::size_t device_record_size = 312;
inline constexpr std::size_t basic_header_size = 20;
inline constexpr std::size_t urb_header_size = 48;
inline constexpr std::size_t iso_packet_size = 16;

struct OpHeader {
    std::uint16_t version = 0;
    std::uint16_t code = 0;
    std::uint32_t status = 0;
};

// The first 20 bytes of every URB-phase message.
struct UrbHeader {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;  // 0 OUT, 1 IN
    std::uint32_t ep = 0;
};

// The 28 bytes after the basic header of USBIP_CMD_SUBMIT.
struct SubmitFields {
    std::uint32_t transfer_flags = 0;
    std::uint32_t transfer_buffer_length = 0;
    std::uint32_t start_frame = 0;
    std::uint32_t number_of_packets = 0;
    std::uint32_t interval = 0;
    std::array<std::uint8_t, 8> setup{};
};

struct IsoPacket {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t actual_length = 0;
    std::int32_t status = 0;
};

// One parsed USBIP_CMD_SUBMIT. Buffers are reused between requests where the owner recycles it.
struct UrbRequest {
    Bytes out_data;
    bool isochronous = false;
    std::vector<IsoPacket> iso_packets;
    std::array<std::uint8_t, 8> setup{};
    std::uint32_t seqnum = 0;
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;
    std::uint32_t transfer_buffer_length = 0;
    std::uint32_t start_frame = 0;
};

// Encoders.
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void write_op_header(Bytes& out, std::uint16_t code, std::uint32_t status);
void write_device_record(Bytes& out, const VirtualDevice& device);
Bytes write_ret_header(std::uint32_t command, std::uint32_t seqnum);
void write_ret_header(Bytes& out, std::uint32_t command, std::uint32_t seqnum);
Bytes devlist_reply(std::span<const std::shared_ptr<VirtualDevice>> devices);
Bytes import_reply(const VirtualDevice* device);  // nullptr: the 8-byte failure reply
void write_ret_unlink(Bytes& out, std::uint32_t seqnum, std::int32_t status);

// Decoders over exactly-sized spans.
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at);
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at);
OpHeader decode_op_header(std::span<const std::uint8_t, op_header_size> in);
UrbHeader decode_basic_header(std::span<const std::uint8_t, basic_header_size> in);
SubmitFields decode_submit_fields(std::span<const std::uint8_t, 28> in);
IsoPacket decode_iso_packet(std::span<const std::uint8_t, iso_packet_size> in);

// Bus id field: UTF-8 with U+FFFD for bad sequences, trailing NULs removed.
std::string decode_bus_id(std::span<const std::uint8_t, 32> field);

// The session-ending texts of the URB phase; empty when the fields are acceptable.
std::string check_submit(const SubmitFields& fields);
bool is_isochronous_count(std::uint32_t number_of_packets);
std::string unsupported_command_text(std::uint32_t command);
std::string unsupported_version_text(std::uint16_t version);
std::string unsupported_opcode_text(std::uint16_t code);

// Copies the header fields into `request` and sizes its OUT data and packet list for reading.
void begin_request(UrbRequest& request, const UrbHeader& header, const SubmitFields& fields);

// Whole-message parse of one URB-phase message from the front of a byte string (tests, fuzzing).
struct NeedMore {};
struct ParsedUnlink {
    std::uint32_t seqnum = 0;
    std::uint32_t unlink_seqnum = 0;
};
struct ParseFailure {
    std::string text;
};
using ParsedMessage = std::variant<NeedMore, UrbRequest, ParsedUnlink, ParseFailure>;
ParsedMessage parse_urb_message(std::span<const std::uint8_t> in, std::size_t& consumed);

}  // namespace vx::usbip
