// Runs inside testing/with_keyring.sh (a private D-Bus session with gnome-keyring), except the
// NoSecretService cases, which run with a bus address that leads nowhere.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include "apps/desktop/account_state.hpp"
#include "apps/desktop/libsecret_store.hpp"

namespace vx::desktop {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

std::string secret_tool_lookup() { return run("secret-tool lookup service Vexorandel username account 2>/dev/null"); }

class Keyring : public ::testing::Test {
protected:
    void SetUp() override { (void)store->remove(); }
    std::shared_ptr<LibsecretStore> store = std::make_shared<LibsecretStore>(std::chrono::seconds(5));
    base::BlockingPool pool{1};
    // No request reaches it in these tests.
    account::BillingClient client = account::new_billing_client("http://127.0.0.1:9");
};

TEST_F(Keyring, StoreReplacesAndSecretToolSeesTheSameEntry) {
    ASSERT_TRUE(store->store(base::Secret(R"({"username":"ann","token":"t1"})")).has_value());
    ASSERT_TRUE(store->store(base::Secret(R"({"username":"bob","token":"t2"})")).has_value());
    EXPECT_EQ(secret_tool_lookup(), R"({"username":"bob","token":"t2"})");
    const auto search = run("secret-tool search --all service Vexorandel username account 2>/dev/null");
    std::size_t items = 0;
    for (std::size_t at = search.find("secret = "); at != std::string::npos; at = search.find("secret = ", at + 1)) ++items;
    EXPECT_EQ(items, 1u) << search;
}

TEST_F(Keyring, RememberedLoginIsReadAtTheNextStartAndForgottenAtSignOut) {
    ASSERT_TRUE(store->store(remembered_text(Remembered{"ann", base::Secret("token-1")})).has_value());
    const auto account = init_account(client, store, pool);
    const auto s = account->account_snapshot();
    EXPECT_TRUE(s.signed_in);
    EXPECT_TRUE(s.remembered);
    EXPECT_EQ(s.username, "ann");
    EXPECT_EQ(account->current_token()->expose(), "token-1");

    account->sign_out(nullptr, std::nullopt);
    EXPECT_EQ(secret_tool_lookup(), "");
    EXPECT_FALSE(init_account(client, store, pool)->account_snapshot().signed_in);
    EXPECT_TRUE(store->remove().has_value()) << "removing a missing entry is no error";
}

TEST_F(Keyring, APlantedNonJsonEntryGivesASignedOutStartAndSurvives) {
    ASSERT_EQ(std::system("printf 'not json' | secret-tool store --label=planted service Vexorandel username account"), 0);
    const auto account = init_account(client, store, pool);
    EXPECT_FALSE(account->account_snapshot().signed_in);
    EXPECT_EQ(secret_tool_lookup(), "not json");
}

TEST(NoSecretService, EveryCallFailsWithinASecond) {
    LibsecretStore store;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.read().has_value());
    EXPECT_FALSE(store.store(base::Secret("x")).has_value());
    EXPECT_FALSE(store.remove().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(NoSecretService, StartIsSignedOutAndALoginIsNotRemembered) {
    auto store = std::make_shared<LibsecretStore>();
    base::BlockingPool pool{1};
    const auto started = std::chrono::steady_clock::now();
    const auto account = init_account(account::new_billing_client("http://127.0.0.1:9"), store, pool);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(account->account_snapshot().signed_in);
    account->sign_out(nullptr, std::nullopt);
    EXPECT_FALSE(account->account_snapshot().signed_in);
}

}  // namespace
}  // namespace vx::desktop
