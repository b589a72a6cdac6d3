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

TEST(Secret, ExposesItsValueOnlyOnRequest) {
    const Secret key("sk-123");
    EXPECT_EQ(key.expose(), "sk-123");
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(Secret().empty());
}

}  // namespace
}  // namespace vx::base
