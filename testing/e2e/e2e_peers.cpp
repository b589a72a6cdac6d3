// e2e-peers: the account server and the speech service stand-ins of the journey test, in one
// process. Every lease's keys are the key the speech stand-in expects, so a run that the account
// server grants reaches recognition and synthesis. Prints one line of JSON with the addresses:
//   {"account":"http://127.0.0.1:P","stt":"ws://…","tts":"ws://…"}
// and then answers lines on standard input:
//   leases   one line of JSON: every lease with its granted and used seconds and whether it ended
//   speech   one line of JSON: every speech connection with its path and frame count
// It ends at the end of its standard input, so a test that dies leaves nothing behind.
#include <csignal>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_account_server.hpp"
#include "testing/fake_soniox.hpp"

namespace {

constexpr const char* speech_key = "e2e-speech-key";

nlohmann::json leases_json(const vx::fake::FakeAccountServer& account) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& lease : account.leases()) {
        list.push_back({{"user", lease.user},
                        {"granted", lease.granted},
                        {"used", lease.used},
                        {"finished", lease.finished},
                        {"finishes", lease.finish_count}});
    }
    return list;
}

nlohmann::json speech_json(const vx::fake::FakeSpeechServer& speech) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& connection : speech.connections()) {
        list.push_back({{"path", connection.path},
                        {"upgraded", connection.upgraded},
                        {"frames", connection.frames.size()},
                        {"ended", connection.ended}});
    }
    return list;
}

}  // namespace

int main() {
    // A broken pipe towards the test is the test's end, not a crash worth a core.
    std::signal(SIGPIPE, SIG_IGN);
    vx::fake::FakeServerOptions account_options;
    account_options.lease_key = speech_key;
    account_options.registration_open = true;
    account_options.new_user_balance = 2 * 3600;
    auto account = vx::fake::FakeAccountServer::start(std::move(account_options));
    if (!account) {
        std::cerr << "e2e-peers: the account server did not start: " << account.error().one_line() << "\n";
        return 1;
    }
    vx::fake::FakeSpeechServer::Options speech_options;
    speech_options.key = speech_key;
    vx::fake::FakeSpeechServer speech(speech_options);

    std::cout
        << nlohmann::json{{"account", (*account)->url()}, {"stt", speech.stt_url()}, {"tts", speech.tts_url()}}.dump()
        << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "leases") {
            std::cout << leases_json(**account).dump() << std::endl;
        } else if (line == "speech") {
            std::cout << speech_json(speech).dump() << std::endl;
        } else {
            std::cout << nlohmann::json{{"error", "unknown request"}}.dump() << std::endl;
        }
    }
    (*account)->stop();
    return 0;
}
