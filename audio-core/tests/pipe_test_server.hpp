#pragma once
// A stand-in for one of the audio service's pipe sockets, for what the real service cannot be made
// to do on cue: stop reading, stay silent, close in the middle of a frame, disappear and come back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/fd.hpp"

namespace vx::audio::test {

// A private runtime directory, removed with everything in it when destroyed.
class TempRuntimeDir {
public:
    TempRuntimeDir();
    ~TempRuntimeDir();
    TempRuntimeDir(const TempRuntimeDir&) = delete;
    TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Listens on one socket path; serves one client at a time from the test's own thread.
class PipeTestServer {
public:
    explicit PipeTestServer(std::filesystem::path path);  // listens at once
    ~PipeTestServer();
    PipeTestServer(const PipeTestServer&) = delete;
    PipeTestServer& operator=(const PipeTestServer&) = delete;

    // Stops listening and removes the socket file (the service went away); closes the client too.
    void go_away();
    // Listens again at the same path.
    void come_back();

    // Waits up to `limit` for a client; true when one is connected.
    bool accept(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    // Closes the current client's connection.
    void drop_client();

    // Writes all bytes to the client; false when it went away.
    bool send(std::span<const std::uint8_t> bytes);
    // Reads what arrives within `period` (until the client closes); appends to `out`.
    // Returns false when the client closed its end.
    bool receive_for(std::chrono::milliseconds period, std::vector<std::uint8_t>& out);
    // Reads until `out` holds `count` bytes or `limit` passes; true when it got them all.
    bool receive_exactly(std::size_t count, std::chrono::milliseconds limit, std::vector<std::uint8_t>& out);
    // How many reads returned data since the last accept: one per write of a client that the
    // server keeps up with (a late server may find two writes in one read).
    std::size_t reads() const { return reads_; }

private:
    std::filesystem::path path_;
    base::UniqueFd listener_;
    base::UniqueFd client_;
    std::size_t reads_ = 0;
};

}  // namespace vx::audio::test
