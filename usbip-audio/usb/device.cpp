#include "usbip-audio/usb/device.hpp"

#include <algorithm>

namespace vx::usbip {

SetupPacket SetupPacket::decode(const std::array<std::uint8_t, 8>& raw) {
    const auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(raw[at] | (raw[at + 1] << 8)); };
    return {raw[0], raw[1], le16(2), le16(4), le16(6)};
}

namespace {

std::shared_ptr<VirtualDevice> make_device(DeviceKind kind, std::string_view name, std::uint16_t product_id,
                                           std::string_view serial, std::uint32_t devnum,
                                           std::shared_ptr<AudioRing> ring) {
    auto device = std::make_shared<VirtualDevice>();
    device->descriptors = build_descriptors(kind, name, product_id, serial);
    device->devnum = devnum;
    device->bus_id = "1-" + std::to_string(devnum);
    device->ring = std::move(ring);
    return device;
}

ControlReply ack() { return {}; }
ControlReply stall() { return {{}, status_stall}; }

ControlReply answer(Bytes data, std::uint16_t w_length) {
    if (data.size() > w_length) data.resize(w_length);
    return {std::move(data), status_ok};
}

ControlReply standard_request(VirtualDevice& device, DeviceState& state, const SetupPacket& s) {
    const std::uint8_t value_low = s.wValue & 0xFF;
    const std::uint8_t index_low = s.wIndex & 0xFF;
    switch (s.bRequest) {
        case 0:   // GET_STATUS
        case 12:  // SYNCH_FRAME
            return answer({0, 0}, s.wLength);
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
        case 5:  // SET_ADDRESS
            return ack();
        case 6: {  // GET_DESCRIPTOR
            auto found = get_descriptor(device.descriptors, static_cast<std::uint8_t>(s.wValue >> 8), value_low);
            if (!found) return stall();
            return answer(std::move(*found), s.wLength);
        }
        case 8:  // GET_CONFIGURATION
            return answer({state.configuration}, s.wLength);
        case 9:  // SET_CONFIGURATION
            if (value_low > 1) return stall();
            state.configuration = value_low;
            state.alternate = 0;
            device.ring->clear();
            return ack();
        case 10:  // GET_INTERFACE
            if (index_low == 0) return answer({0}, s.wLength);
            if (index_low == 1) return answer({state.alternate}, s.wLength);
            return stall();
        case 11:  // SET_INTERFACE
            if (state.configuration != 1 || index_low > 1 || value_low > 1 || (index_low == 0 && value_low == 1))
                return stall();
            if (index_low == 1) {
                const bool changed = state.alternate != value_low;
                state.alternate = value_low;
                // What waits in a microphone's ring was never taken by its host and belongs to no
                // stream: a starting stream would otherwise begin with a ring's worth of stale audio.
                // A speaker's ring holds what its host has played; the pipe still takes it. A host
                // that selects the setting it already has (Linux does at a stream's start) changes nothing.
                if (changed && device.descriptors.kind == DeviceKind::microphone) device.ring->clear();
            }
            return ack();
        default: return stall();
    }
}

ControlReply class_request(VirtualDevice& device, DeviceState& state, const SetupPacket& s,
                           std::span<const std::uint8_t> out) {
    const std::uint8_t recipient = s.bmRequestType & 0x1F;
    const std::uint8_t selector = static_cast<std::uint8_t>(s.wValue >> 8);
    if (recipient == 2 && selector == 1) {  // sampling frequency of the audio endpoint
        if ((s.wIndex & 0xFF) != device.audio_endpoint_address()) return stall();
        switch (s.bRequest) {
            case 0x81:
            case 0x82:
            case 0x83: return answer({0x80, 0xBB, 0x00}, s.wLength);
            case 0x84: return answer({0x01, 0x00, 0x00}, s.wLength);
            case 0x01:
                if (out.size() < 3 || (out[0] | (out[1] << 8) | (out[2] << 16)) == 48000) return ack();
                return stall();
            default: return stall();
        }
    }
    if (recipient != 1 || s.wIndex != 0x0200) return stall();  // feature unit 2 on interface 0
    if (selector == 1) {                                       // mute
        if (s.bRequest == 0x01) {
            if (!out.empty()) state.mute = out[0] != 0;
            return ack();
        }
        if (s.bRequest == 0x81) return answer({static_cast<std::uint8_t>(state.mute ? 1 : 0)}, s.wLength);
        return stall();
    }
    if (selector == 2) {  // volume
        const auto v = static_cast<std::uint16_t>(state.volume);
        switch (s.bRequest) {
            case 0x81:
                return answer({static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}, s.wLength);
            case 0x82: return answer({0x00, 0xC4}, s.wLength);
            case 0x83: return answer({0x00, 0x00}, s.wLength);
            case 0x84: return answer({0x00, 0x01}, s.wLength);
            case 0x01:
                if (out.size() >= 2) state.volume = static_cast<std::int16_t>(out[0] | (out[1] << 8));
                return ack();
            default: return stall();
        }
    }
    return stall();
}

// Spreads `total` bytes over the packets in order and writes the descriptors.
void put_iso_packets(Bytes& reply, const UrbRequest& req, std::uint32_t total, std::int32_t status) {
    std::uint32_t remaining = total;
    for (const IsoPacket& p : req.iso_packets) {
        std::uint32_t actual = 0;
        if (status == status_ok) {
            actual = std::min(remaining, p.length);
            remaining -= actual;
        }
        put_u32(reply, p.offset);
        put_u32(reply, p.length);
        put_u32(reply, actual);
        put_u32(reply, static_cast<std::uint32_t>(status));
    }
}

void put_submit_fields(Bytes& reply, const UrbRequest& req, std::int32_t status, std::uint32_t actual) {
    write_ret_header(reply, USBIP_RET_SUBMIT, req.seqnum);
    put_u32(reply, static_cast<std::uint32_t>(status));
    put_u32(reply, actual);
    put_u32(reply, req.isochronous ? req.start_frame : 0);
    put_u32(reply, req.isochronous ? static_cast<std::uint32_t>(req.iso_packets.size()) : not_isochronous);
    const std::uint32_t errors =
        (req.isochronous && status != status_ok) ? static_cast<std::uint32_t>(req.iso_packets.size()) : 0;
    put_u32(reply, errors);
    reply.insert(reply.end(), 8, 0);
}

}  // namespace

DevicePair create_devices(std::uint32_t buffer_ms, bool loopback) {
    auto speaker_ring = std::make_shared<AudioRing>(buffer_ms);
    auto mic_ring = loopback ? speaker_ring : std::make_shared<AudioRing>(buffer_ms);
    return {
        make_device(DeviceKind::microphone, "Vexorandel Mic", 0xA701, "VEXORANDEL-MIC", 1, std::move(mic_ring)),
        make_device(DeviceKind::speaker, "Vexorandel Speaker", 0xA702, "VEXORANDEL-SPK", 2, std::move(speaker_ring))};
}

bool is_in_use(const VirtualDevice& device) {
    std::lock_guard lock(device.state_mutex);
    return device.state.configuration == 1 && device.state.alternate == 1;
}

ControlReply handle_control(VirtualDevice& device, const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
    std::lock_guard lock(device.state_mutex);
    if ((setup.bmRequestType & 0x60) == 0) return standard_request(device, device.state, setup);
    return class_request(device, device.state, setup, out_data);
}

void handle_data_urb(VirtualDevice& device, const UrbRequest& req, bool unlinked, Bytes& reply) {
    reply.clear();
    const std::size_t packets_bytes = req.iso_packets.size() * iso_packet_size;

    if (req.ep == 0) {
        const ControlReply control = handle_control(device, SetupPacket::decode(req.setup), req.out_data);
        if (control.status != status_ok) {
            put_submit_fields(reply, req, status_stall, 0);
            put_iso_packets(reply, req, 0, status_stall);
            return;
        }
        if (req.direction == 1) {
            const auto actual =
                static_cast<std::uint32_t>(std::min<std::size_t>(control.data.size(), req.transfer_buffer_length));
            put_submit_fields(reply, req, status_ok, actual);
            reply.insert(reply.end(), control.data.begin(), control.data.begin() + actual);
            put_iso_packets(reply, req, actual, status_ok);
        } else {
            const auto actual = static_cast<std::uint32_t>(req.out_data.size());
            put_submit_fields(reply, req, status_ok, actual);
            put_iso_packets(reply, req, actual, status_ok);
        }
        return;
    }
    if (unlinked) {
        put_submit_fields(reply, req, status_unlinked, 0);
        put_iso_packets(reply, req, 0, status_unlinked);
        return;
    }
    const bool mic = device.descriptors.kind == DeviceKind::microphone;
    if (req.ep == 1 && mic && req.direction == 1) {
        std::uint64_t wanted = 0;
        if (req.isochronous) {
            for (const IsoPacket& p : req.iso_packets) wanted += p.length;
        } else {
            // A plain read can never get more audio than the ring holds; the rest would only be
            // silence, and a 48-byte request must not cost a 16 MiB reply.
            wanted = std::min<std::uint64_t>(req.transfer_buffer_length, device.ring->capacity());
        }
        const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, req.transfer_buffer_length));
        reply.reserve(urb_header_size + total + packets_bytes);
        put_submit_fields(reply, req, status_ok, total);
        const std::size_t at = reply.size();
        reply.resize(at + total, 0);
        if (is_in_use(device)) device.ring->read(std::span(reply).subspan(at, total));
        put_iso_packets(reply, req, total, status_ok);
        return;
    }
    if (req.ep == 1 && !mic && req.direction == 0) {
        if (is_in_use(device)) device.ring->write(req.out_data);
        const auto actual = static_cast<std::uint32_t>(req.out_data.size());
        put_submit_fields(reply, req, status_ok, actual);
        put_iso_packets(reply, req, actual, status_ok);
        return;
    }
    put_submit_fields(reply, req, status_stall, 0);
    put_iso_packets(reply, req, 0, status_stall);
}

Bytes handle_data_urb(VirtualDevice& device, const UrbRequest& request, bool unlinked) {
    Bytes reply;
    handle_data_urb(device, request, unlinked, reply);
    return reply;
}

void release_import(VirtualDevice& device) {
    std::uint32_t current = device.import_count.load();
    while (current != 0 && !device.import_count.compare_exchange_weak(current, current - 1)) {
    }
}

}  // namespace vx::usbip
