# The speech gate and the pipe clients' tests and benchmarks (included from CMakeLists.txt).

vx_add_test(audio_gate_tests LABELS unit
  SOURCES tests/speech_gate_test.cpp tests/speaker_decoder_test.cpp
  DEPS vx_audio_core)

vx_add_test(audio_pipe_tests LABELS unit slow
  SOURCES tests/pipe_test_server.cpp tests/speaker_pipe_test.cpp tests/mic_pipe_test.cpp
  DEPS vx_audio_core)

vx_add_bench(audio_gate_bench SOURCES bench/speech_gate_bench.cpp DEPS vx_audio_core)
