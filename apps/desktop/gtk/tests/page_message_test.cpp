#include "apps/desktop/gtk/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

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

// What a hostile page sent: a "save_settings" whose record nests 30,000 levels (60 KB).
std::string deeply_nested_save(int depth) {
    std::string settings;
    for (int i = 0; i < depth; ++i) settings += "{\"x\":";
    settings += "1" + std::string(static_cast<std::size_t>(depth), '}');
    return R"({"cmd":"save_settings","args":{"settings":)" + settings + "}}";
}

TEST(PageCallMessage, RefusesNestingBeyondItsBoundWithTheReason) {
    const auto refused = parse_page_call(deeply_nested_save(30'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), "the JSON text is nested deeper than 32 levels");
    // A record with a nested unknown key still passes as long as it stays within the bound.
    EXPECT_TRUE(parse_page_call(deeply_nested_save(page_message_depth - 2)));
    EXPECT_FALSE(parse_page_call(deeply_nested_save(page_message_depth - 1)));
}

TEST(PageCallMessage, RefusesAKeyGivenTwice) {
    for (const char* text : {R"({"cmd":"get_settings","cmd":"logout"})", R"({"cmd":"logout","args":{},"args":{}})",
                             R"({"cmd":"set_floating","args":{"visible":true,"visible":false}})"}) {
        const auto refused = parse_page_call(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_NE(refused.error().one_line().find("duplicate key"), std::string::npos) << refused.error().one_line();
    }
}

}  // namespace
}  // namespace vx::desktop::gtk::test
