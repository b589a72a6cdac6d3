// Stands in for the pipe clients until speaker_pipe.cpp and mic_pipe.cpp join the build (see
// CMakeLists.txt): the pipe ids then fail to open with a clear text instead of failing to link.
#include "audio-core/mic_pipe.hpp"
#include "audio-core/speaker_pipe.hpp"

namespace vx::audio {

base::Result<base::NamedThread> start_speaker_pipe_reader(base::StopToken, std::uint32_t, SharedLevel, SharedFlag,
                                                          std::unique_ptr<CaptureSink>, PipeOptions) {
    return base::fail("the speaker pipe client is not part of this build");
}

base::Result<base::NamedThread> start_mic_pipe_writer(base::StopToken, SharedFlag, PlayoutMixer, PipeOptions,
                                                      MicPipeTiming) {
    return base::fail("the mic pipe client is not part of this build");
}

}  // namespace vx::audio
