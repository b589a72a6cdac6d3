#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "usbip-audio/usb/descriptors.hpp"
#include "usbip-audio/usb/ring.hpp"
#include "usbip-audio/usb/rt_lock.hpp"
#include "usbip-audio/usb/wire.hpp"

namespace vx::usbip {

// What the host has selected; changed only by control requests, never by imports or session ends.
struct DeviceState {
    std::int16_t volume = 0;  // 1/256 dB; stored and reported, the audio is not scaled
    std::uint8_t configuration = 0;
    std::uint8_t alternate = 0;  // of interface 1
    bool mute = false;
};

// One virtual UAC1 device. Lock order: state mutex before the ring's mutex. The pacing thread asks
// the state at real-time priority, hence the priority-inheriting lock.
struct VirtualDevice {
    std::string bus_id;
    DescriptorSet descriptors;
    std::shared_ptr<AudioRing> ring;
    mutable PiMutex state_mutex;
    DeviceState state;
    std::uint32_t devnum = 0;
    std::atomic<std::uint32_t> import_count{0};

    std::uint8_t audio_endpoint_address() const { return descriptors.kind == DeviceKind::microphone ? 0x81 : 0x01; }
};

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    static SetupPacket decode(const std::array<std::uint8_t, 8>& raw);
};

struct ControlReply {
    Bytes data;  // already cut to wLength
    std::int32_t status = status_ok;
};

struct DevicePair {
    std::shared_ptr<VirtualDevice> mic;
    std::shared_ptr<VirtualDevice> speaker;
};

// With loopback both devices share the speaker's ring.
DevicePair create_devices(std::uint32_t buffer_ms, bool loopback);

bool is_in_use(const VirtualDevice& device);
ControlReply handle_control(VirtualDevice& device, const SetupPacket& setup, std::span<const std::uint8_t> out_data);

// The complete USBIP_RET_SUBMIT for a URB, written into `reply` (cleared first, capacity kept).
void handle_data_urb(VirtualDevice& device, const UrbRequest& request, bool unlinked, Bytes& reply);
Bytes handle_data_urb(VirtualDevice& device, const UrbRequest& request, bool unlinked);

// Lowers the import count by one, never below zero.
void release_import(VirtualDevice& device);

}  // namespace vx::usbip
