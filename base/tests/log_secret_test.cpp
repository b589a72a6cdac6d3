#include "base/log.hpp"
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace vx::base {
namespace {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

// A secret must never reach a log line or an error text by accident.
static_assert(!fmt::is_formattable<Secret>::value);
static_assert(!Streamable<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);

TEST(Log, CaptureSinkSeesRecordsAtOrBelowTheMaxLevel) {
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    log_info("vexorandel_test", "started {} of {}", 1, 2);
    log_debug("vexorandel_test", "hidden at the default level");
    log_error("other", "boom");
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO vexorandel_test: started 1 of 2", "ERROR other: boom"}));
}

TEST(Log, RemovedSinkGetsNothing) {
    auto sink = std::make_shared<CaptureSink>();
    { ScopedSink scope(sink); }
    log_error("vexorandel_test", "after");
    EXPECT_TRUE(sink->lines().empty());
}

// A value from outside, however long, leaves one bounded line that still says how long it was.
TEST(Log, ALongMessageIsCutAtACharacterBoundaryWithItsFullSize) {
    struct Case {
        const char* what;
        std::string value;
        std::string expected;
    };
    const std::string prefix = "device not found: ";
    const std::string fits(max_message_bytes - prefix.size(), 'x');
    // A three-byte character that straddles the bound is left out whole.
    const std::string straddling = std::string(max_message_bytes - prefix.size() - 1, 'y') + "语" + "tail";
    const Case cases[] = {
        {"exactly the bound", fits, prefix + fits},
        {"one byte over", fits + "z", prefix + fits + "\u2026 (" + std::to_string(max_message_bytes + 1) + " bytes)"},
        {"a character across the bound", straddling,
         prefix + straddling.substr(0, max_message_bytes - prefix.size() - 1) + "\u2026 (" +
             std::to_string(prefix.size() + straddling.size()) + " bytes)"},
        {"twenty megabytes", std::string(20 << 20, 'v'),
         prefix + std::string(max_message_bytes - prefix.size(), 'v') + "\u2026 (" +
             std::to_string(prefix.size() + (20 << 20)) + " bytes)"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<CaptureSink>();
        ScopedSink scope(sink);
        log_warn("vexorandel_test", "device not found: {}", c.value);
        ASSERT_EQ(sink->lines().size(), 1u) << c.what;
        EXPECT_EQ(sink->lines()[0], "WARN vexorandel_test: " + c.expected) << c.what;
    }
}

TEST(Secret, ExposesItsValueOnlyOnRequest) {
    const Secret key("sk-123");
    EXPECT_EQ(key.expose(), "sk-123");
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(Secret().empty());
}

}  // namespace
}  // namespace vx::base
