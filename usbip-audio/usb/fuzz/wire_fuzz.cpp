// libFuzzer target: the URB-phase parser, the operation header and bus id decoders, and the
// device's answer to whatever request the parser accepts.

#include <cstddef>
#include <cstdint>
#include <span>

#include "usbip-audio/usb/device.hpp"
#include "usbip-audio/usb/wire.hpp"

using namespace vx::usbip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DevicePair devices = create_devices(40, false);
    std::span<const std::uint8_t> in(data, size);
    if (in.size() >= op_header_size + 32) {
        (void)decode_op_header(in.first<op_header_size>());
        (void)decode_bus_id(in.subspan(op_header_size).first<32>());
    }
    Bytes reply;
    while (!in.empty()) {
        std::size_t consumed = 0;
        ParsedMessage message = parse_urb_message(in, consumed);
        if (auto* request = std::get_if<UrbRequest>(&message)) {
            VirtualDevice& device = (request->seqnum & 1) ? *devices.speaker : *devices.mic;
            handle_data_urb(device, *request, (request->seqnum & 2) != 0, reply);
        }
        if (consumed == 0) break;
        in = in.subspan(consumed);
    }
    return 0;
}
