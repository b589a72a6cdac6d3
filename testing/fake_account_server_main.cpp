// fake-account-server: the test account server as a program, for manual runs and scripts.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/fake_account_server.hpp"

namespace {

constexpr const char* usage =
    "usage: fake-account-server [--port N] [--print-port] [--tls CERT KEY]\n"
    "                           [--user NAME:PASSWORD:BALANCE[:disabled]]... [--lease-seconds N]\n"
    "                           [--registration open|closed] [--new-user-balance N] [--lease-key KEY]\n"
    "                           [--stt-model NAME] [--tts-model NAME]\n";

// Binary mode keeps the bytes as they are on disk. False means that the file could not be opened.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Splits at every colon, so a password cannot contain one: "demo:secret12:600:disabled" gives four
// parts, and a fifth is refused. The password may be empty, the name may not. After a failure the
// balance may already have been set, so the caller must discard the user.
bool parse_user(std::string_view spec, vx::fake::FakeUser& user) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto colon = spec.find(':', start);
        // When no colon is left, colon is npos and the length is far too large; substr cuts it to
        // the end of the text, which yields the last part.
        parts.emplace_back(spec.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) return false;
    if (parts.size() == 4 && parts[3] != "disabled") return false;
    try {
        std::size_t used = 0;
        user.balance = std::stoll(parts[2], &used);
        // stoll stops at the first character that is not a digit, so "600s" would pass as 600
        // without comparing lengths.
        if (used != parts[2].size()) return false;
    } catch (...) {
        return false;
    }
    user.name = parts[0];
    user.password = parts[1];
    user.disabled = parts.size() == 4;
    return true;
}

// Text that is no number or does not fit makes stoll throw and gives false. For "12x" the result
// is false although out is already 12, so out counts only after true.
bool parse_number(const char* text, long long& out) {
    try {
        std::size_t used = 0;
        out = std::stoll(text, &used);
        return used == std::string_view(text).size();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Returns 1 for bad arguments, unreadable files or a failed start, and 0 once SIGINT or SIGTERM
// has stopped the server.
int main(int argc, char** argv) {
    vx::fake::FakeServerOptions options;
    bool print_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        long long number = 0;
        if (arg == "--print-port") {
            // Each branch tests its value as part of the condition, so an option with a missing or
            // invalid value falls through to the last branch. "--port 70000" is thus reported as
            // the unexpected argument '--port'.
            print_port = true;
        } else if (arg == "--port" && has_value && parse_number(argv[i + 1], number) && number >= 0 && number < 65536) {
            options.port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (arg == "--tls" && i + 2 < argc) {
            if (!read_file(argv[i + 1], options.tls_cert_pem) || !read_file(argv[i + 2], options.tls_key_pem)) {
                std::cerr << "fake-account-server: cannot read the certificate or key\n";
                return 1;
            }
            // Skips both file names, which the loop would otherwise read as options.
            i += 2;
        } else if (arg == "--user" && has_value) {
            vx::fake::FakeUser user;
            if (!parse_user(argv[++i], user)) {
                std::cerr << "fake-account-server: --user wants NAME:PASSWORD:BALANCE[:disabled]\n" << usage;
                return 1;
            }
            options.users.push_back(user);
        } else if (arg == "--lease-seconds" && has_value && parse_number(argv[i + 1], number)) {
            options.lease_seconds = number;
            ++i;
        } else if (arg == "--lease-key" && has_value) {
            // Both keys of every lease: the key a fake-speech-server started with --key expects.
            options.lease_key = argv[++i];
        } else if (arg == "--new-user-balance" && has_value && parse_number(argv[i + 1], number)) {
            options.new_user_balance = number;
            ++i;
        } else if (arg == "--registration" && has_value &&
                   (std::string_view(argv[i + 1]) == "open" || std::string_view(argv[i + 1]) == "closed")) {
            options.registration_open = std::string_view(argv[++i]) == "open";
        } else if (arg == "--stt-model" && has_value) {
            options.stt_model = argv[++i];
        } else if (arg == "--tts-model" && has_value) {
            options.tts_model = argv[++i];
        } else {
            std::cerr << "fake-account-server: unexpected argument '" << arg << "'\n" << usage;
            return 1;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server's thread starts so that only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = vx::fake::FakeAccountServer::start(std::move(options));
    if (!server) {
        std::cerr << "fake-account-server: " << server.error().one_line() << "\n";
        return 1;
    }
    if (print_port) {
        // Only the port goes to standard output, so a script can capture it; endl flushes it at
        // once, as the program then waits without writing more.
        std::cout << (*server)->port() << std::endl;
    } else {
        std::cerr << "fake-account-server listening on " << (*server)->url() << "\n";
    }
    int received = 0;
    // Returns for either blocked signal in the main thread, so the shutdown below runs as ordinary
    // code and not inside a signal handler.
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}
