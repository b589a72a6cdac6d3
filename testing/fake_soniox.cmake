# The fake speech service: a library for in-process tests and the fake-speech-server program.
find_package(OpenSSL 3 REQUIRED)
vx_module(fake_soniox
  SOURCES fake_soniox.cpp
  DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
add_executable(fake-speech-server fake_speech_server_main.cpp)
target_link_libraries(fake-speech-server PRIVATE vx_fake_soniox vx_warnings)
