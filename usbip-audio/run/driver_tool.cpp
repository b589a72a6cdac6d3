#include "usbip-audio/run/driver_tool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/process.hpp"

namespace vx::usbip {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// Decimal with an optional leading "+"; no sign "-", nothing else, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

std::optional<std::string> find_usbip() {
    std::string path = "/usr/sbin/usbip";
    if (const char* override_path = std::getenv("VEXORANDEL_USBIP"); override_path && *override_path)
        path = override_path;
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    return path;
}

base::Result<std::string> run_usbip(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    const auto tool = find_usbip();
    if (!tool) return base::fail("usbip is not installed (usbip not found)");
    base::ProcessSpec spec;
    spec.argv.push_back(*tool);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = timeout;
    auto result = base::run_process(spec);
    if (!result) return base::fail(result.error());
    if (!result->succeeded()) return base::fail(fmt::format("usbip {} failed: {}", join(args), trim(result->output)));
    return std::move(result->output);
}

std::vector<PortEntry> parse_usbip_ports(std::string_view output) {
    std::vector<PortEntry> entries;
    std::optional<std::uint32_t> current;
    constexpr std::string_view arrow = "-> usbip://";
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = trim(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);

        if (line.starts_with("Port ")) {
            std::string_view rest = line.substr(5);
            rest = rest.substr(0, rest.find(':'));
            current = parse_unsigned<std::uint32_t>(trim(rest));
            continue;
        }
        // Linux prints the local bus id first: "1-1 -> usbip://127.0.0.1:3241/1-1".
        const auto at = line.find(arrow);
        if (at == std::string_view::npos) continue;
        if (at != 0) {  // only one word, the local bus id, may stand before the arrow
            const std::string_view prefix = line.substr(0, at);
            if ((prefix.back() != ' ' && prefix.back() != '\t') ||
                trim(prefix).find_first_of(" \t") != std::string_view::npos)
                continue;
        }
        const std::string_view rest = line.substr(at + arrow.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || !current) continue;
        const std::string_view host_port = rest.substr(0, slash);
        PortEntry entry;
        entry.port = *current;
        entry.busid = std::string(trim(rest.substr(slash + 1)));
        const auto colon = host_port.rfind(':');
        if (colon == std::string_view::npos) {
            entry.host = std::string(host_port);
        } else {
            entry.host = std::string(host_port.substr(0, colon));
            entry.tcp_port = parse_unsigned<std::uint16_t>(host_port.substr(colon + 1)).value_or(3240);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<PortEntry> our_ports(const std::vector<PortEntry>& entries, std::uint16_t server_port) {
    std::vector<PortEntry> mine;
    for (const auto& e : entries)
        if (e.tcp_port == server_port && (e.host == "127.0.0.1" || e.host == "localhost")) mine.push_back(e);
    return mine;
}

base::Status usbip_attach(std::uint16_t server_port, const std::string& bus_id) {
    auto r = run_usbip({"--tcp-port", std::to_string(server_port), "attach", "-r", "127.0.0.1", "-b", bus_id});
    if (!r) return base::fail(r.error());
    return {};
}

base::Result<AttachResult> attach_devices(std::uint16_t server_port,
                                          const std::function<bool(const std::string&)>& still_imported) {
    auto listing = run_usbip({"port"});
    if (!listing) return base::fail(listing.error());
    const auto mine = our_ports(parse_usbip_ports(*listing), server_port);
    int mics = 0, speakers = 0;
    std::uint32_t mic_port = 0, speaker_port = 0;
    for (const auto& e : mine) {
        if (e.busid == mic_bus_id) ++mics, mic_port = e.port;
        if (e.busid == speaker_bus_id) ++speakers, speaker_port = e.port;
    }
    AttachResult result;
    if (mics == 1 && speakers == 1 && mic_port < speaker_port) return result;
    for (const auto& e : mine) (void)run_usbip({"detach", "-p", std::to_string(e.port)});
    for (const char* bus : {mic_bus_id, speaker_bus_id}) {
        if (still_imported && still_imported(bus)) {
            result.held_back.emplace_back(bus);
            continue;
        }
        if (auto attached = usbip_attach(server_port, bus); !attached) return base::fail(attached.error());
    }
    result.text = fmt::format("re-attached (had mic\u00d7{}, speaker\u00d7{})", mics, speakers);
    return result;
}

base::Status detach_devices(std::uint16_t server_port) {
    auto listing = run_usbip({"port"});
    if (!listing) return base::fail(listing.error());
    for (const auto& e : our_ports(parse_usbip_ports(*listing), server_port))
        (void)run_usbip({"detach", "-p", std::to_string(e.port)});
    return {};
}

base::Result<std::vector<PortEntry>> list_attachments() {
    auto listing = run_usbip({"port"});
    if (!listing) return base::fail(listing.error());
    return parse_usbip_ports(*listing);
}

}  // namespace vx::usbip
