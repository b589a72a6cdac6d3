#pragma once

#include "base/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::desktop {

// What a second start of the program hands to the running one.
struct SecondStart {
    std::vector<std::string> arguments;  // without the program name
    std::string working_folder;

    friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// Called on the guard's own listener thread ("vx-instance"), once per accepted second start, after
// that start has been told to exit. Hop to the UI thread from here; do not block for long.
using SecondStartHandler = std::function<void(SecondStart)>;

struct SingleInstanceOptions {
    // How long a second start keeps trying to reach a running program that holds the lock but does
    // not listen yet (it is still starting), and how long it waits for the answer.
    std::chrono::milliseconds reach_timeout{3000};
    // How long the running program waits for a connected peer's message.
    std::chrono::milliseconds peer_timeout{1000};
};

// One program per user. The first start holds a `flock` on "instance.lock" in the runtime folder
// and listens on the Unix socket "instance.sock" beside it; a later start hands its arguments over
// that socket and is told to exit. The running program answers only peers of its own uid
// (SO_PEERCRED), and a second start hands over only to a listener of its own uid. Destroying the
// guard stops the listener, removes the socket and releases the lock.
class SingleInstance {
public:
    enum class Role {
        first,        // this process is the program; second starts reach `on_second_start`
        handed_over,  // another process took our arguments: exit with 0
    };

    // Creates the folder (0700) when needed. An error means neither role could be settled: the
    // folder is unusable, or a running program holds the lock but did not answer in time.
    static base::Result<SingleInstance> claim(const std::filesystem::path& folder, const SecondStart& ours,
                                              SecondStartHandler on_second_start, SingleInstanceOptions options = {});

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    Role role() const;
    // Stops answering second starts but keeps the lock, for a program that is quitting: a later
    // start then finds the lock held and nobody listening, and waits (within its reach time) for
    // the lock instead of handing its arguments to a program that is about to end.
    void stop_accepting();

    struct Listener;

private:
    explicit SingleInstance(std::unique_ptr<Listener> listener);
    std::unique_ptr<Listener> listener_;  // empty when handed over
};

// The message format between two starts: the working folder and each argument, each ended by a
// NUL byte (none of them can hold one). Nothing when the bytes are not such a message.
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view bytes);

inline constexpr std::size_t max_second_start_bytes = 64 * 1024;

}  // namespace vx::desktop
