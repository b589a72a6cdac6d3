#pragma once
// Linear interpolation between neighbouring samples, with state carried from block to block so
// the output has no seams. No low-pass filter: 48 kHz to 16 kHz keeps every third sample.

#include <span>
#include <vector>

namespace vx::audio {

struct LinearResampler {
    double step = 1.0;  // input rate / output rate
    // Start values make the first output sample equal to the first input sample.
    double phase = 2.0;
    float previous = 0.0f;
    float current = 0.0f;

    explicit LinearResampler(double input_per_output = 1.0) : step(input_per_output) {}

    void reset() {
        phase = 2.0;
        previous = 0.0f;
        current = 0.0f;
    }

    // Appends the output samples that `in` completes; allocates only when `out` must grow.
    void process(std::span<const float> in, std::vector<float>& out) {
        std::size_t next = 0;
        for (;;) {
            while (phase >= 1.0) {
                if (next == in.size()) return;
                previous = current;
                current = in[next++];
                phase -= 1.0;
            }
            out.push_back(previous + static_cast<float>(phase) * (current - previous));
            phase += step;
        }
    }
};

}  // namespace vx::audio
