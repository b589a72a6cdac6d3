/*
 * Checks how the text of a port listing becomes entries of host, bus id, port number and TCP port,
 * and how the entries that lead to our own server are picked out of them.
 */
#include "usbip-audio/run/driver_tool.hpp"

#include <gtest/gtest.h>

namespace vx::usbip {
namespace {

TEST(ParseUsbipPorts, Table) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<PortEntry> expected;
    };
    // The number on a "Port" line applies to the arrow lines below it, so both addresses under
    // Port 4 get 4, and an address with no readable number above it is dropped. One word may stand
    // before the arrow, as 1-1 does in the Linux form, but not two. A TCP port that is missing or
    // not a number becomes 3240.
    const Case cases[] = {
        {"windows form", "Port 01: <Port in Use>\n-> usbip://127.0.0.1:3241/1-1\n", {{"127.0.0.1", "1-1", 1, 3241}}},
        {"linux form",
         "Imported USB devices\n====================\nPort 00: <Port in Use> at Full Speed(12Mbps)\n"
         "       unknown vendor : unknown product (ffff:a701)\n"
         "       1-1 -> usbip://127.0.0.1:3241/1-1\n           -> remote bus/dev 001/001\n"
         "Port 01: <Port in Use> at Full Speed(12Mbps)\n       1-2 -> usbip://127.0.0.1:3241/1-2\n",
         {{"127.0.0.1", "1-1", 0, 3241}, {"127.0.0.1", "1-2", 1, 3241}}},
        {"no port number", "Port 2:\n-> usbip://localhost/1-2\n", {{"localhost", "1-2", 2, 3240}}},
        {"port text not a number", "Port 2:\n-> usbip://localhost:abc/1-2\n", {{"localhost", "1-2", 2, 3240}}},
        {"address before any port line", "-> usbip://127.0.0.1:3241/1-1\nPort 1:\n", {}},
        {"unreadable port number", "Port x1:\n-> usbip://127.0.0.1:3241/1-1\n", {}},
        {"two addresses one port",
         "Port 4:\n-> usbip://a:1/1-1\n-> usbip://b:2/1-2\n",
         {{"a", "1-1", 4, 1}, {"b", "1-2", 4, 2}}},
        {"blanks around the number", "   Port  3 : x\n-> usbip://h:9/b\n", {{"h", "b", 3, 9}}},
        {"lower-case port", "port 3:\n-> usbip://h:9/b\n", {}},
        {"no slash", "Port 3:\n-> usbip://h:9\n", {}},
        {"plus sign", "Port +5:\n-> usbip://h:+9/b\n", {{"h", "b", 5, 9}}},
        {"two words before the arrow", "Port 5:\nx y -> usbip://h:9/b\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_usbip_ports(c.text), c.expected) << c.what;
}

TEST(OurPorts, OnlyOurHostAndPort) {
    const std::vector<PortEntry> all = {{"127.0.0.1", "1-1", 1, 3241},
                                        {"localhost", "1-2", 2, 3241},
                                        {"127.0.0.1", "1-1", 3, 3240},
                                        {"10.0.0.2", "1-1", 4, 3241},
                                        {"LOCALHOST", "1-2", 5, 3241}};
    EXPECT_EQ(our_ports(all, 3241), (std::vector<PortEntry>{all[0], all[1]}));
}

}  // namespace
}  // namespace vx::usbip
