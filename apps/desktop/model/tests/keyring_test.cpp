// Runs inside testing/with_keyring.sh (a private D-Bus session with gnome-keyring), except the
// NoSecretService cases, which run with a bus address that leads nowhere, and the LockedKeyring
// cases, which start their own gnome-keyring on a private bus of their own (dbus-run-session).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#define GCR_API_SUBJECT_TO_CHANGE
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gcr/gcr-base.h>
#include <libsecret/secret.h>

#include "apps/desktop/model/account_state.hpp"
#include "apps/desktop/model/forget_marked_store.hpp"
#include "apps/desktop/model/libsecret_store.hpp"
#include "base/log.hpp"

// POSIX leaves this declaration to the program; the daemon started below inherits these variables.
extern char** environ;

namespace vx::desktop {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
    // The deleter closes the pipe and waits for the command on return. When popen fails the
    // pointer is null, the loop is skipped and the result is empty, so a command that failed and
    // one that printed nothing look alike to the caller.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    // fgets takes at most 255 characters at a time here; a longer line arrives in pieces that are
    // joined again.
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

// Asks through a separate program, so a test sees what the keyring holds and not what the store
// reports about itself. A missing entry gives an empty string.
std::string secret_tool_lookup() { return run("secret-tool lookup service Vexorandel username account 2>/dev/null"); }

// Fixture for a keyring that is open. The tests share one real entry, so each starts by deleting
// it.
class Keyring : public ::testing::Test {
protected:
    // Cleaning up before the test rather than after it also clears what an aborted run left
    // behind. The result is dropped because there may be nothing to delete.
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
    // A lookup returns one secret even if two were stored, so the search with --all is what shows
    // that the second store replaced the first.
    const auto search = run("secret-tool search --all service Vexorandel username account 2>/dev/null");
    std::size_t items = 0;
    // Counts the "secret = " labels. Searching on from at + 1 is what moves past the label just
    // found; from at, the loop would never end.
    for (std::size_t at = search.find("secret = "); at != std::string::npos; at = search.find("secret = ", at + 1))
        ++items;
    EXPECT_EQ(items, 1u) << search;
}

TEST_F(Keyring, RememberedLoginIsReadAtTheNextStartAndForgottenAtSignOut) {
    // Writes the entry as remembered_text formats it, so the test also shows that init_account
    // reads that format back.
    ASSERT_TRUE(store->store(remembered_text(Remembered{"ann", base::Secret("token-1")})).has_value());
    const auto account = init_account(client, store, pool);
    const auto s = account->account_snapshot();
    EXPECT_TRUE(s.signed_in);
    EXPECT_TRUE(s.remembered);
    EXPECT_EQ(s.username, "ann");
    EXPECT_EQ(account->current_token()->expose(), "token-1");

    account->sign_out(nullptr, std::nullopt);
    EXPECT_EQ(secret_tool_lookup(), "");
    // A new account on the same store stands for the next program start.
    EXPECT_FALSE(init_account(client, store, pool)->account_snapshot().signed_in);
    // The entry is already gone here, yet the answer is "removed" and not "no_store": a service
    // was there to ask.
    const auto removed = store->remove();
    ASSERT_TRUE(removed.has_value()) << "removing a missing entry is no error";
    EXPECT_EQ(*removed, Removal::removed);
}

TEST_F(Keyring, APlantedNonJsonEntryGivesASignedOutStartAndSurvives) {
    // Plants the entry without going through the store. The status checked is that of secret-tool,
    // the last command of the pipe.
    ASSERT_EQ(std::system("printf 'not json' | secret-tool store --label=planted service Vexorandel username account"),
              0);
    const auto account = init_account(client, store, pool);
    EXPECT_FALSE(account->account_snapshot().signed_in);
    // Text that cannot be read as a login must be left alone, not deleted or overwritten at start.
    EXPECT_EQ(secret_tool_lookup(), "not json");
}

TEST(NoSecretService, NothingIsReadNoStoreIsFoundAndStoringFailsWithinASecond) {
    LibsecretStore store;
    // One clock covers the three calls, so 3 s leaves each of them the store's default bound of 1
    // s.
    const auto started = std::chrono::steady_clock::now();
    const auto read = store.read();
    // Two layers: the call itself succeeds, and the optional inside it is empty. A missing service
    // reads like a missing entry, while storing has to fail because the secret would be lost.
    ASSERT_TRUE(read.has_value()) << read.error().one_line();
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(store.store(base::Secret("x")).has_value());
    const auto removed = store.remove();
    ASSERT_TRUE(removed.has_value()) << removed.error().one_line();
    EXPECT_EQ(*removed, Removal::no_store);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Without a keyring service nothing was ever remembered, so signing out has nothing to warn about.
TEST(NoSecretService, StartIsSignedOutAndASignOutAfterALoginGivesNoWarning) {
    auto store = std::make_shared<LibsecretStore>();
    base::BlockingPool pool{1};
    const auto started = std::chrono::steady_clock::now();
    const auto account = init_account(account::new_billing_client("http://127.0.0.1:9"), store, pool);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(account->account_snapshot().signed_in);

    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    boost::asio::io_context io;
    // co_spawn only queues the coroutine; it runs inside io.run(), which returns once no work is
    // left. The future is ready by then, so get() does not block, and it rethrows what the
    // coroutine threw.
    auto done = boost::asio::co_spawn(
        io, account->remember_login(nullptr, account::LoggedIn{base::Secret("secret-token"), {"ann", 10}}, true),
        boost::asio::use_future);
    io.run();
    // Remembering was asked for with true, but the result reports what really happened.
    EXPECT_FALSE(done.get().remembered);
    account->sign_out(nullptr, std::nullopt);
    EXPECT_FALSE(account->account_snapshot().signed_in);
    // The dereference is evaluated only when the expectation fails, which is just when there is a
    // notice to print.
    EXPECT_FALSE(account->account_snapshot().notice.has_value()) << *account->account_snapshot().notice;
    // "forgetting" is the word that starts the warning of a failed removal, as the locked keyring
    // cases below expect it.
    EXPECT_FALSE(log->contains("forgetting")) << testing::PrintToString(log->lines());
}

// gnome-keyring whose unlock prompts go to gcr's mock prompter, which answers for the user: with
// the keyring's password or by dismissing the prompt, after a pause longer than the store's bound.
class LockedKeyring : public ::testing::Test {
protected:
    // Used twice: the daemon opens its keyring with it, and the mock prompter types it in for the
    // user. The two must agree or no unlock would succeed.
    static constexpr const char* password = "vexorandel-locked-keyring";

    // Runs once for the suite. The prompter has to start first, because its address goes into the
    // environment of the daemon.
    static void SetUpTestSuite() {
        const char* prompter = gcr_mock_prompter_start();
        // The process id keeps runs at the same time out of each other's directories.
        home_ = std::filesystem::temp_directory_path() / ("vx-locked-keyring-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_ / "run");
        // A runtime directory must be open to its owner alone.
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        // The temporary stream closes at the end of this statement, so the password is on disk
        // before the daemon is started. No line end is written, which keeps the bytes equal to the
        // password.
        std::ofstream(home_ / "password") << password;

        // These entries stand before the inherited ones on purpose: they redirect the daemon's
        // home, data, configuration and runtime directories away from those of the user.
        std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                        std::string("GNOME_KEYRING_TEST_PROMPTER=") + prompter};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);  // the first of a name wins
        // The pointers lead into the strings of env, so env must be complete before this loop and
        // stay unchanged until the daemon is spawned.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // With --foreground the daemon does not fork away, so the process id from the spawn stays
        // the one to signal and wait for.
        const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // --unlock reads the password from standard input, here the file written above.
        posix_spawn_file_actions_addopen(&actions, 0, (home_ / "password").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns its error instead of setting errno, and after a failure the process
        // id is not to be relied on, hence the reset to -1.
        if (::posix_spawnp(&daemon_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0)
            daemon_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Polls 200 times with pauses of 50 ms, so it waits about 10 s before giving up. It
        // reports nothing itself; SetUp turns a daemon that is not there into a failure.
        for (int i = 0; i < 200 && daemon_ > 0 && !service_answers(); ++i) ::usleep(50'000);
    }
    static void TearDownTestSuite() {
        // The guard matters: kill with -1 would signal every process the user may signal.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        gcr_mock_prompter_stop();
        // Comes after waitpid, so the daemon no longer writes into the directory being deleted.
        std::filesystem::remove_all(home_);
    }
    // Checked before each test because a failure in the suite's setup is not reported there.
    void SetUp() override {
        ASSERT_GT(daemon_, 0) << "gnome-keyring-daemon did not start";
        ASSERT_TRUE(service_answers()) << "gnome-keyring did not take the Secret Service";
    }
    void TearDown() override {
        // An answer that no prompt used up would otherwise be given to a prompt of a later test.
        EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "a prompt was expected but never came";
    }

    // The bus itself answers NameHasOwner, so asking does not start a secret service by
    // activation.
    static bool service_answers() {
        const auto owner =
            run("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null");
        return owner.find("boolean true") != std::string::npos;
    }

    // Locks the default keyring, as it is after a login that did not unlock it.
    static void lock_keyring() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_NE(service, nullptr) << (error ? error->message : "");
        SecretCollection* keyring = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, &error);
        ASSERT_NE(keyring, nullptr) << (error ? error->message : "no default keyring");
        // The list takes over the reference to the keyring, so freeing the list with
        // g_object_unref releases it and no separate unref follows.
        GList* objects = g_list_append(nullptr, keyring);
        // Returns how many objects were locked: 1 for the one keyring passed in.
        EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
        g_list_free_full(objects, g_object_unref);
        g_object_unref(service);
        if (error) g_error_free(error);
    }

    // Stores the remembered login of "ann", unlocking the keyring first when an earlier case left it locked.
    void remember_ann() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        ASSERT_NE(service, nullptr);
        SecretCollection* keyring = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, &error);
        ASSERT_NE(keyring, nullptr);
        // The answer is queued only for a locked keyring. An open one shows no prompt, and the
        // unused answer would fail TearDown.
        if (secret_collection_get_locked(keyring)) user_unlocks_after(0ms);
        g_object_unref(keyring);
        g_object_unref(service);
        ASSERT_TRUE(store.store(remembered_text(Remembered{"ann", base::Secret("token-1")})).has_value());
        // The later checks for 0 or 1 items mean something only from a known start of exactly one.
        ASSERT_EQ(stored_items(), 1);
    }

    // How many items of the entry the keyring holds, locked or not, found without unlocking anything.
    static int stored_items() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        // -1 keeps a failed query apart from an empty keyring, so no test takes an error for a
        // deleted login.
        if (!service) return -1;
        // Created without free functions, so the string literals are never freed; the casts only
        // satisfy the signature.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Vexorandel"));
        g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>("account"));
        // Without SECRET_SEARCH_ALL at most one item would come back and duplicates would stay
        // hidden. The unlock flag is left out, so no prompt appears and no queued answer is used
        // up.
        GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        // An empty GList is a null pointer, so a null result alone does not tell failure from no
        // match; the error does.
        if (error) {
            g_error_free(error);
            return -1;
        }
        const int count = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        return count;
    }

    // The user answers after longer than the store's one-second bound.
    static void user_unlocks_after(std::chrono::milliseconds pause) {
        // The delay has to be set before the prompt appears, so callers use this ahead of the
        // store call that triggers it.
        gcr_mock_prompter_set_delay_msec(static_cast<guint>(pause.count()));
        gcr_mock_prompter_expect_password_ok(password, nullptr);
    }

    // The user dismisses the next prompt.
    static void user_dismisses_prompt() {
        gcr_mock_prompter_set_delay_msec(100);
        // Queues one answer for one prompt; a test that expects two prompts must call this twice.
        gcr_mock_prompter_expect_password_cancel();
    }

    LibsecretStore store;  // the program's bound of 1 s
    // Static because one daemon and one directory serve all tests of the suite, while the store
    // above is new for each test.
    static inline pid_t daemon_ = -1;
    static inline std::filesystem::path home_;
};

TEST_F(LockedKeyring, StoringWaitsForTheUserToUnlock) {
    lock_keyring();
    user_unlocks_after(1500ms);
    const auto started = std::chrono::steady_clock::now();
    const auto stored = store.store(base::Secret(R"({"username":"ann","token":"t1"})"));
    ASSERT_TRUE(stored.has_value()) << stored.error().one_line();
    // The answer comes after 1500 ms, beyond the store's bound of 1 s, so success shows that the
    // bound does not cut off a waiting user. The 100 ms below that allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(secret_tool_lookup(), R"({"username":"ann","token":"t1"})");
}

TEST_F(LockedKeyring, ARememberedLoginIsReadOnceTheUserUnlocks) {
    // No answer is queued yet, so the keyring must be open here; the daemon starts with it
    // unlocked.
    ASSERT_TRUE(store.store(remembered_text(Remembered{"ann", base::Secret("token-1")})).has_value());
    lock_keyring();
    user_unlocks_after(1500ms);
    base::BlockingPool pool{1};
    // A new store with the default bound: the read during start has to wait out the prompt too.
    const auto account =
        init_account(account::new_billing_client("http://127.0.0.1:9"), std::make_shared<LibsecretStore>(), pool);
    EXPECT_TRUE(account->account_snapshot().signed_in);
    EXPECT_EQ(account->account_snapshot().username, "ann");
}

TEST_F(LockedKeyring, ADismissedPromptIsLoggedAsWhyTheLoginWasNotRemembered) {
    lock_keyring();
    user_dismisses_prompt();
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    base::BlockingPool pool{1};
    const auto account =
        init_account(account::new_billing_client("http://127.0.0.1:9"), std::make_shared<LibsecretStore>(), pool);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, account->remember_login(nullptr, account::LoggedIn{base::Secret("secret-token"), {"ann", 10}}, true),
        boost::asio::use_future);
    io.run();
    EXPECT_FALSE(done.get().remembered) << "the page tells the user that this login was not kept";
    // The line joins three parts: what the account was doing, what the store was doing, and the
    // cause.
    EXPECT_TRUE(
        log->contains("WARN vexorandel_desktop::account: remembering the login failed: writing the credential "
                      "store: the keyring is locked and was not unlocked"))
        << testing::PrintToString(log->lines());
    // The token was in hand when the write failed, so no captured line may carry it.
    for (const auto& line : log->lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// Signing out with the keyring locked: the user unlocks it when asked, and the remembered login is
// gone, so the next start is signed out.
TEST_F(LockedKeyring, SigningOutUnlocksAtTheUsersPaceAndForgetsTheLogin) {
    remember_ann();
    lock_keyring();
    user_unlocks_after(1500ms);
    base::BlockingPool pool{1};
    auto keyring = std::make_shared<LibsecretStore>();
    // Builds the account directly with its login. init_account would read the locked keyring first
    // and use up the answer meant for the sign-out.
    auto account = std::make_shared<Account>(account::new_billing_client("http://127.0.0.1:9"), keyring, pool,
                                             Remembered{"ann", base::Secret("token-1")});
    const auto started = std::chrono::steady_clock::now();
    account->sign_out(nullptr, std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(stored_items(), 0);
    EXPECT_FALSE(account->account_snapshot().notice.has_value());
    // Needs no further answer, because the sign-out left the keyring open.
    EXPECT_FALSE(
        init_account(account::new_billing_client("http://127.0.0.1:9"), keyring, pool)->account_snapshot().signed_in);
}

// The user dismisses the unlock prompt: the login stays remembered, and the sign-out says so.
TEST_F(LockedKeyring, ASignOutWhoseLoginStaysRememberedIsLoggedAndShown) {
    remember_ann();
    lock_keyring();
    user_dismisses_prompt();
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    base::BlockingPool pool{1};
    auto account =
        std::make_shared<Account>(account::new_billing_client("http://127.0.0.1:9"), std::make_shared<LibsecretStore>(),
                                  pool, Remembered{"ann", base::Secret("token-1")});
    // Removes through the store first to check its own error text. This uses up the first
    // dismissal, so another is queued before the sign-out below.
    const auto removed = LibsecretStore().remove();
    ASSERT_FALSE(removed.has_value()) << "a removal that left the entry reported success";
    EXPECT_EQ(removed.error().one_line(),
              "deleting from the credential store: the keyring is locked and was not unlocked");

    user_dismisses_prompt();
    account->sign_out(nullptr, std::nullopt);
    // The session ends even though the entry could not be deleted; the notice tells the user about
    // the rest.
    EXPECT_FALSE(account->account_snapshot().signed_in);
    EXPECT_EQ(account->account_snapshot().notice, std::string(forget_failed_notice));
    EXPECT_EQ(stored_items(), 1);
    EXPECT_TRUE(
        log->contains("WARN vexorandel_desktop::account: forgetting the remembered login failed: deleting "
                      "from the credential store: the keyring is locked and was not unlocked"))
        << testing::PrintToString(log->lines());
}

// With the keyring locked and its prompt dismissed, a login without remembering cannot delete the
// earlier login: the login says so, and the next start does not sign that earlier user in; once the
// user unlocks, the earlier login is deleted.
TEST_F(LockedKeyring, ALoginWithoutRememberingNeverLeavesTheEarlierLoginToBeUsed) {
    remember_ann();
    lock_keyring();
    // Lies in the suite's own directory, so the test never touches the configuration of the real
    // user.
    const auto mark = home_ / "config" / "vexorandel" / "forget-login";
    auto keyring = std::make_shared<ForgetMarkedStore>(std::make_shared<LibsecretStore>(), mark);
    const auto client = account::new_billing_client("http://127.0.0.1:9");
    base::BlockingPool pool{1};
    auto account = std::make_shared<Account>(client, keyring, pool, Remembered{"ann", base::Secret("token-1")});

    // Three attempts to reach the locked keyring follow, each with its own queued answer:
    // dismissed, dismissed, unlocked. The item count goes 1, 1, 0 along with them.
    user_dismisses_prompt();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, account->remember_login(nullptr, account::LoggedIn{base::Secret("token-2"), {"bob", 10}}, false),
        boost::asio::use_future);
    io.run();
    const auto bob = done.get();
    EXPECT_EQ(bob.username, "bob");
    // The login of bob succeeds all the same; the notice says that the earlier login is still
    // stored.
    EXPECT_EQ(bob.notice, std::string(forget_failed_notice));
    EXPECT_EQ(stored_items(), 1);

    // The next start, the prompt dismissed again: nobody is signed in.
    user_dismisses_prompt();
    // The same keyring object serves both starts below, and the count after this one shows that
    // ann's entry is still there although it is not used.
    EXPECT_FALSE(init_account(client, keyring, pool)->account_snapshot().signed_in);
    EXPECT_EQ(stored_items(), 1);
    // The start after, the keyring unlocked: ann's login is deleted.
    user_unlocks_after(100ms);
    EXPECT_FALSE(init_account(client, keyring, pool)->account_snapshot().signed_in);
    EXPECT_EQ(stored_items(), 0);
    // The mark must go once the deletion has worked, since nothing is left to forget.
    EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace vx::desktop
