/*
 * Turns USB/IP messages into bytes and back. Encoders append to a caller's buffer, so replies are
 * composed from smaller pieces, and a fixed-size header is followed by its variable part. Decoders
 * read fixed-size spans at known offsets and leave the length check to whoever cuts the span. The
 * whole-message parser ties them together: it decodes the basic header, checks the command and the
 * limits, works out the full length, and only then sizes and fills a request.
 */
#include "usbip-audio/usb/wire.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "usbip-audio/usb/device.hpp"

namespace vx::usbip {

// Shifting the value gives big-endian output whatever the host's byte order is.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void write_op_header(Bytes& out, std::uint16_t code, std::uint32_t status) {
    put_u16(out, usbip_version);
    put_u16(out, code);
    put_u32(out, status);
}

namespace {
// Appends exactly `width` bytes: longer text is cut, shorter text is padded with zeros. Text that
// fills the field has no terminating NUL.
void put_text_field(Bytes& out, std::string_view text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}
}  // namespace

void write_device_record(Bytes& out, const VirtualDevice& device) {
    put_text_field(out, "/sys/devices/platform/vexorandel-audio/" + device.bus_id, 256);
    put_text_field(out, device.bus_id, 32);
    put_u32(out, 1);
    put_u32(out, device.devnum);
    put_u32(out, 2);
    const auto& d = device.descriptors.device;
    // USB descriptors store 16-bit values low byte first, while this record needs them high byte
    // first. Bytes 01 A7 are read as 0xA701 and written as A7 01. Offsets 8, 10 and 12 are vendor,
    // product and device release.
    const auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8)); };
    put_u16(out, le16(8));
    put_u16(out, le16(10));
    put_u16(out, le16(12));
    out.insert(out.end(), {0, 0, 0, 1, 1, 2});
}

// Writes 20 bytes; device id, direction and endpoint are zero in replies.
void write_ret_header(Bytes& out, std::uint32_t command, std::uint32_t seqnum) {
    put_u32(out, command);
    put_u32(out, seqnum);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
}

Bytes write_ret_header(std::uint32_t command, std::uint32_t seqnum) {
    Bytes out;
    // Reserves all 48 bytes although 20 are written here, so the caller can append the other 28
    // without a reallocation.
    out.reserve(urb_header_size);
    write_ret_header(out, command, seqnum);
    return out;
}

void write_ret_unlink(Bytes& out, std::uint32_t seqnum, std::int32_t status) {
    write_ret_header(out, USBIP_RET_UNLINK, seqnum);
    put_u32(out, static_cast<std::uint32_t>(status));
    // 20 header bytes, 4 of status and 24 of padding make the 48 that every URB reply header
    // occupies.
    out.insert(out.end(), 24, 0);
}

Bytes devlist_reply(std::span<const std::shared_ptr<VirtualDevice>> devices) {
    Bytes out;
    out.reserve(op_header_size + 4 + devices.size() * (device_record_size + 8));
    write_op_header(out, OP_REP_DEVLIST, 0);
    put_u32(out, static_cast<std::uint32_t>(devices.size()));
    for (const auto& device : devices) {
        write_device_record(out, *device);
        // Two interface entries, to agree with the interface count of 2 that ends the device
        // record.
        out.insert(out.end(), {0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
    }
    return out;
}

Bytes import_reply(const VirtualDevice* device) {
    Bytes out;
    out.reserve(op_header_size + device_record_size);
    // A null device yields status 1 and the reply stops at 8 bytes, so a reader must check the
    // status before expecting a record.
    write_op_header(out, OP_REP_IMPORT, device ? 0 : 1);
    if (device) write_device_record(out, *device);
    return out;
}

// No bounds check: `at + 1` must lie inside the span.
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more can't run
    // into the sign bit of an int.
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
           std::uint32_t{in[at + 3]};
}

OpHeader decode_op_header(std::span<const std::uint8_t, op_header_size> in) {
    return {get_u16(in, 0), get_u16(in, 2), get_u32(in, 4)};
}

UrbHeader decode_basic_header(std::span<const std::uint8_t, basic_header_size> in) {
    return {get_u32(in, 0), get_u32(in, 4), get_u32(in, 8), get_u32(in, 12), get_u32(in, 16)};
}

SubmitFields decode_submit_fields(std::span<const std::uint8_t, 28> in) {
    SubmitFields f;
    f.transfer_flags = get_u32(in, 0);
    f.transfer_buffer_length = get_u32(in, 4);
    f.start_frame = get_u32(in, 8);
    f.number_of_packets = get_u32(in, 12);
    f.interval = get_u32(in, 16);
    std::copy_n(in.begin() + 20, 8, f.setup.begin());
    return f;
}

IsoPacket decode_iso_packet(std::span<const std::uint8_t, iso_packet_size> in) {
    return {get_u32(in, 0), get_u32(in, 4), get_u32(in, 8), static_cast<std::int32_t>(get_u32(in, 12))};
}

std::string decode_bus_id(std::span<const std::uint8_t, 32> field) {
    // Scans from the back, so NULs between other characters survive and an all-zero field gives an
    // empty string.
    std::size_t end = field.size();
    while (end > 0 && field[end - 1] == 0) --end;
    // Valid UTF-8 passes through unchanged; anything else is replaced sequence by sequence.
    std::string out;
    std::size_t i = 0;
    while (i < end) {
        const std::uint8_t b0 = field[i];
        // The lead byte tells the sequence length; 0 marks a byte that can't start one, such as a
        // stray continuation byte.
        std::size_t len = b0 < 0x80             ? 1
                          : (b0 & 0xE0) == 0xC0 ? 2
                          : (b0 & 0xF0) == 0xE0 ? 3
                          : (b0 & 0xF8) == 0xF0 ? 4
                                                : 0;
        bool ok = len > 0 && i + len <= end;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (field[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2,
            // 3 and 4. For E2 82 AC that is 2, then 0x82, then 0x20AC.
            std::uint32_t cp = b0 & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (field[i + k] & 0x3F);
            // Smallest code point allowed for each length, which rejects overlong forms: C0 80
            // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are rejected as well.
            const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(field.data() + i), len);
            i += len;
        } else {
            // Only one byte is skipped, so decoding can pick up again at the next one. A cut-off
            // E2 82 therefore yields two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Both 0 and 0xFFFFFFFF mean that no packet entries follow the data.
bool is_isochronous_count(std::uint32_t number_of_packets) {
    return number_of_packets != 0 && number_of_packets != not_isochronous;
}

// The length is tested first, so its text wins when both fields are out of range.
std::string check_submit(const SubmitFields& fields) {
    if (fields.transfer_buffer_length > max_transfer_length)
        return fmt::format("transfer too large: {}", fields.transfer_buffer_length);
    if (is_isochronous_count(fields.number_of_packets) && fields.number_of_packets > max_iso_packets)
        return fmt::format("bad iso packet count {}", fields.number_of_packets);
    return {};
}

std::string unsupported_command_text(std::uint32_t command) {
    // The width of 10 includes the 0x prefix, leaving eight zero-padded digits.
    return fmt::format("unsupported URB command {:#010x}", command);
}
std::string unsupported_version_text(std::uint16_t version) {
    return fmt::format("unsupported USB/IP version {:#06x}", version);
}
std::string unsupported_opcode_text(std::uint16_t code) { return fmt::format("unsupported opcode {:#06x}", code); }

// Run the limit check first, because the buffer sizes are taken directly from the message. In a
// recycled request, resizing can leave old contents in place until the caller overwrites them.
void begin_request(UrbRequest& req, const UrbHeader& header, const SubmitFields& fields) {
    req.seqnum = header.seqnum;
    req.direction = header.direction;
    req.ep = header.ep;
    req.transfer_buffer_length = fields.transfer_buffer_length;
    req.start_frame = fields.start_frame;
    req.setup = fields.setup;
    req.out_data.resize(header.direction == 0 ? fields.transfer_buffer_length : 0);
    req.isochronous = is_isochronous_count(fields.number_of_packets);
    req.iso_packets.resize(req.isochronous ? fields.number_of_packets : 0);
}

// `consumed` is nonzero only when a whole message was parsed. After NeedMore, the caller retries
// from the same start with more bytes.
ParsedMessage parse_urb_message(std::span<const std::uint8_t> in, std::size_t& consumed) {
    consumed = 0;
    if (in.size() < basic_header_size) return NeedMore{};
    const UrbHeader header = decode_basic_header(in.first<basic_header_size>());
    // Tested after 20 bytes, so an unknown command fails at once instead of waiting for a full
    // header.
    if (header.command != USBIP_CMD_SUBMIT && header.command != USBIP_CMD_UNLINK)
        return ParseFailure{unsupported_command_text(header.command)};
    if (in.size() < urb_header_size) return NeedMore{};
    const auto body = in.subspan(basic_header_size).first<28>();
    if (header.command == USBIP_CMD_UNLINK) {
        consumed = urb_header_size;
        // The first number identifies the unlink request itself, the second the submit it wants to
        // cancel.
        return ParsedUnlink{header.seqnum, get_u32(body, 0)};
    }
    const SubmitFields fields = decode_submit_fields(body);
    if (auto text = check_submit(fields); !text.empty()) return ParseFailure{std::move(text)};
    const std::size_t data = header.direction == 0 ? fields.transfer_buffer_length : 0;
    const std::size_t packets = is_isochronous_count(fields.number_of_packets) ? fields.number_of_packets : 0;
    // The limits checked above keep this sum at or below 48 + 16777216 + 4096 * 16 = 16842800.
    const std::size_t total = urb_header_size + data + packets * iso_packet_size;
    if (in.size() < total) return NeedMore{};
    UrbRequest req;
    begin_request(req, header, fields);
    std::copy_n(in.begin() + urb_header_size, data, req.out_data.begin());
    // Packet entries come after the data, so their offset depends on the direction: an IN request
    // has them right behind the header.
    for (std::size_t i = 0; i < packets; ++i)
        req.iso_packets[i] =
            decode_iso_packet(in.subspan(urb_header_size + data + i * iso_packet_size).first<iso_packet_size>());
    consumed = total;
    return req;
}

}  // namespace vx::usbip
