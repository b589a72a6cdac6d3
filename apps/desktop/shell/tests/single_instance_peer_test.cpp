#include "apps/desktop/shell/single_instance.hpp"

#include "apps/desktop/shell/tests/shell_test_support.hpp"
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe runs as nobody, with the right to pass the folder's permissions, so that only the
// listener's own uid check stands between it and the program.
base::Result<base::ProcessResult> run_probe(const fs::path& socket, std::optional<std::uint32_t> uid) {
    base::ProcessSpec spec;
    if (uid)
        spec.argv = {"setpriv",
                     "--reuid=" + std::to_string(*uid),
                     "--regid=" + std::to_string(*uid),
                     "--clear-groups",
                     "--inh-caps=+dac_override",
                     "--ambient-caps=+dac_override",
                     VX_INSTANCE_PROBE,
                     socket.string()};
    else
        spec.argv = {VX_INSTANCE_PROBE, socket.string()};
    spec.timeout = 10s;
    return base::run_process(spec);
}

TEST(SingleInstancePeer, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    ReceivedStarts received;
    TempFolder temp;
    const fs::path folder = temp.path() / "app.vexorandel.desktop";
    auto first = SingleInstance::claim(folder, {}, received.handler());
    ASSERT_TRUE(first) << first.error().one_line();
    const fs::path socket = folder / "instance.sock";

    auto stranger = run_probe(socket, 65534);
    ASSERT_TRUE(stranger) << stranger.error().one_line();
    EXPECT_EQ(stranger->exit_code, 3) << stranger->output;

    // The same probe under our own uid is let in, so the refusal was the uid check.
    auto own = run_probe(socket, std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->exit_code, 0) << own->output;
    const auto starts = received.wait_for(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (SecondStart{{"--from-probe"}, "/probe"}));
}

}  // namespace
}  // namespace vx::desktop::test
