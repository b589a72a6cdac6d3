// fake-speech-server: the test speech service as a program, for trying the desktop program by hand.
//   fake-speech-server [--key KEY] [--port N] [--tls] [--key-error-after-upgrade] [--refuse-key stt|tts]
//                      [--stt-model NAME]... [--tts-model NAME]...
// Prints the port and the two addresses to set as VEXORANDEL_STT_URL and VEXORANDEL_TTS_URL; with --tls
// also the certificate authority to trust (SSL_CERT_FILE). Runs until interrupted. With
// --key-error-after-upgrade a wrong key is answered by an error reply after the upgrade instead of an
// HTTP refusal. With --refuse-key one endpoint refuses every key, as if the key were good for the other
// service only. With --stt-model / --tts-model the service knows only the models named (as after a
// model was retired) and refuses the others.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fstream>
#include <unistd.h>

#include "testing/fake_soniox.hpp"
#include "testing/test_certificates.hpp"

int main(int argc, char** argv) {
    vx::fake::FakeSpeechServer::Options options;
    bool tls = false;
    bool key_error_after_upgrade = false;
    std::optional<vx::fake::FakeSpeechServer::Faults::Endpoint> refuse_key_on;
    std::set<std::string> stt_models;
    std::set<std::string> tts_models;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--tls") {
            tls = true;
        } else if (arg == "--key-error-after-upgrade") {
            key_error_after_upgrade = true;
        } else if (arg == "--refuse-key" && i + 1 < argc &&
                   (argv[i + 1] == std::string_view("stt") || argv[i + 1] == std::string_view("tts"))) {
            refuse_key_on = argv[++i] == std::string_view("stt")
                                ? vx::fake::FakeSpeechServer::Faults::Endpoint::recognition
                                : vx::fake::FakeSpeechServer::Faults::Endpoint::synthesis;
        } else if ((arg == "--stt-model" || arg == "--tts-model") && i + 1 < argc) {
            auto& models = arg == "--stt-model" ? stt_models : tts_models;
            models.insert(argv[++i]);
        } else if (arg == "--key" && i + 1 < argc) {
            options.key = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: fake-speech-server [--key KEY] [--port N] [--tls] [--key-error-after-upgrade]"
                         " [--refuse-key stt|tts] [--stt-model NAME]... [--tts-model NAME]...\n";
            return 2;
        }
    }
    if (!stt_models.empty()) options.stt_models = stt_models;
    if (!tts_models.empty()) options.tts_models = tts_models;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts
    try {
        std::string ca_file;
        if (tls) {
            const auto certificates = vx::fake::make_test_certificates({"localhost", "127.0.0.1"});
            options.tls = vx::fake::FakeSpeechServer::Tls{certificates.cert_pem, certificates.key_pem};
            char path[] = "/tmp/fake-speech-server-ca-XXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0) throw std::runtime_error("cannot create the CA file");
            close(fd);
            std::ofstream(path) << certificates.ca_pem;
            ca_file = path;
        }
        vx::fake::FakeSpeechServer server(options);
        server.set_faults({.bad_key_after_upgrade = key_error_after_upgrade, .refuse_key_on = refuse_key_on});
        std::cout << "port " << server.port() << "\n"
                  << "VEXORANDEL_STT_URL=" << server.stt_url() << "\n"
                  << "VEXORANDEL_TTS_URL=" << server.tts_url() << "\n";
        if (!ca_file.empty()) std::cout << "SSL_CERT_FILE=" << ca_file << "\n";
        std::cout.flush();
        int received = 0;
        sigwait(&signals, &received);
        if (!ca_file.empty()) unlink(ca_file.c_str());
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
