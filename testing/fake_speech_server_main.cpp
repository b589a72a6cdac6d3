// fake-speech-server: the test speech service as a program, for trying the desktop program by hand.
//   fake-speech-server [--key KEY] [--port N] [--tls]
// Prints the port and the two addresses to set as VEXORANDEL_STT_URL and VEXORANDEL_TTS_URL; with --tls
// also the certificate authority to trust (SSL_CERT_FILE). Runs until interrupted.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/fake_soniox.hpp"

int main(int argc, char** argv) {
  vx::testing::FakeSpeechServer::Options options;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--key" && i + 1 < argc) {
      options.key = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: fake-speech-server [--key KEY] [--port N] [--tls]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts
  try {
    std::optional<vx::testing::TestCertificates> certificates;
    if (tls) {
      certificates = vx::testing::make_test_certificates({"localhost"});
      options.tls = vx::testing::FakeSpeechServer::Tls{certificates->server_chain, certificates->server_key};
    }
    vx::testing::FakeSpeechServer server(options);
    std::cout << "port " << server.port() << "\n"
              << "VEXORANDEL_STT_URL=" << server.stt_url() << "\n"
              << "VEXORANDEL_TTS_URL=" << server.tts_url() << "\n";
    if (certificates) std::cout << "SSL_CERT_FILE=" << certificates->ca_certificate.string() << "\n";
    std::cout.flush();
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
