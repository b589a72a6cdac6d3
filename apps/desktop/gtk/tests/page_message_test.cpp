#include "apps/desktop/gtk/page_message.hpp"

#include <gtest/gtest.h>

namespace vx::desktop::gtk::test {
namespace {

TEST(PageOrigin, OnlyTheProgramsOwnPagesCount) {
    struct Row {
        const char* uri;
        bool own;
    };
    const Row rows[] = {
        {"vexorandel://app/index.html#/", true},
        {"vexorandel://app/index.html#/floating", true},
        {"vexorandel://app/", true},
        {"vexorandel://app", false},
        {"vexorandel://app.example/index.html", false},
        {"vexorandel://apps/index.html", false},
        {"vexorandel://other/index.html", false},
        {"VEXORANDEL://app/index.html", false},
        {"http://app/index.html", false},
        {"https://vexorandel.app/", false},
        {"about:blank", false},
        {"data:text/html,vexorandel://app/", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_app_origin(row.uri), row.own) << row.uri;
}

TEST(PageOrigin, PageAddressesAreOnTheOrigin) {
    EXPECT_EQ(app_page_uri("index.html#/settings"), "vexorandel://app/index.html#/settings");
    EXPECT_TRUE(is_app_origin(app_page_uri("index.html#/")));
}

TEST(PageCallMessage, ReadsCommandAndArguments) {
    auto call = parse_page_call(R"({"cmd":"set_floating","args":{"visible":true}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "set_floating");
    EXPECT_EQ(call->args, nlohmann::json({{"visible", true}}));
}

TEST(PageCallMessage, MissingArgumentsAreAnEmptyObject) {
    auto call = parse_page_call(R"({"cmd":"catalog"})");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->args.is_object());
    EXPECT_TRUE(call->args.empty());
}

TEST(PageCallMessage, NonObjectArgumentsPassThroughForTheReaderToRefuse) {
    auto call = parse_page_call(R"({"cmd":"set_floating","args":[1,2]})");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->args.is_array());
}

TEST(PageCallMessage, RefusesWhatIsNotACommandMessage) {
    for (const char* text : {"", "not json", "[]", "\"catalog\"", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":null})",
                             R"({"cmd":"catalog")"}) {
        EXPECT_FALSE(parse_page_call(text)) << text;
    }
}

}  // namespace
}  // namespace vx::desktop::gtk::test
