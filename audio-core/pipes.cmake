# The speech gate and the pipe clients' tests and benchmarks (included from CMakeLists.txt).

vx_add_test(audio_gate_tests LABELS unit
  SOURCES tests/speech_gate_test.cpp tests/speaker_decoder_test.cpp
  DEPS vx_audio_core)

vx_add_test(audio_pipe_tests LABELS unit slow
  SOURCES tests/pipe_test_server.cpp tests/speaker_pipe_test.cpp tests/mic_pipe_test.cpp
  DEPS vx_audio_core)

# Counts operator new on the calling thread, so it gets a binary of its own.
vx_add_test(audio_gate_allocation_tests LABELS unit
  SOURCES tests/gate_allocation_test.cpp tests/pipe_test_server.cpp
  DEPS vx_audio_core)

vx_add_bench(audio_gate_bench SOURCES bench/speech_gate_bench.cpp DEPS vx_audio_core)

# Against the real audio service.
set(audio_service_defs VX_AUDIO_PROGRAM="$<TARGET_FILE:vexorandel-audio>"
                       VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/run/tests/fake_usbip.sh")
vx_add_test(audio_service_pipe_tests LABELS integration slow
  SOURCES tests/pipe_test_server.cpp tests/service_pipes_test.cpp
  DEPS vx_audio_core vx_usbip_audio)
target_compile_definitions(audio_service_pipe_tests PRIVATE ${audio_service_defs})
add_dependencies(audio_service_pipe_tests vexorandel-audio)
vx_add_bench(audio_mic_latency_bench SOURCES bench/mic_latency_bench.cpp tests/pipe_test_server.cpp
  DEPS vx_audio_core vx_usbip_audio)
if(TARGET audio_mic_latency_bench)
  target_compile_definitions(audio_mic_latency_bench PRIVATE ${audio_service_defs})
  add_dependencies(audio_mic_latency_bench vexorandel-audio)
endif()
