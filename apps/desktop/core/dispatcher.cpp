#include "apps/desktop/core/dispatcher.hpp"

#include <array>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "apps/desktop/core/commands.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::desktop {
namespace {

using InlineBody = Answer (*)(App&, const Args&);
using TaskBody = commands::Task (*)(commands::AppPtr, Args);

struct Entry {
    CommandInfo info;
    std::variant<InlineBody, TaskBody> body;
};

constexpr Runs in = Runs::inline_body;
constexpr Runs task = Runs::task;
constexpr Runs pool = Runs::task_and_pool;

// clang-format off
const std::array<Entry, 53> entries{{
    {{"login", task}, &commands::login},
    {{"logout", task}, &commands::logout},
    {{"catalog", in}, &commands::catalog},
    {{"open_url", in}, &commands::open_url},
    {{"app_info", in}, &commands::app_info},
    {{"register", task}, &commands::register_account},
    {{"test_tone", pool}, &commands::test_tone},
    {{"show_main", in}, &commands::show_main},
    {{"driver_info", pool}, &commands::driver_info},
    {{"toggle_mute", in}, &commands::toggle_mute},
    {{"records_dir", in}, &commands::records_dir},
    {{"pick_folder", task}, &commands::pick_folder},
    {{"list_devices", pool}, &commands::list_devices},
    {{"real_devices", pool}, &commands::real_devices},
    {{"get_settings", in}, &commands::get_settings},
    {{"stop_monitor", in}, &commands::stop_monitor},
    {{"system_check", pool}, &commands::system_check},
    {{"stop_session", in}, &commands::stop_session},
    {{"toggle_pause", in}, &commands::toggle_pause},
    {{"set_floating", in}, &commands::set_floating},
    {{"account_info", in}, &commands::account_info},
    {{"save_settings", in}, &commands::save_settings},
    {{"hotkey_status", in}, &commands::hotkey_status},
    {{"preview_voice", pool}, &commands::preview_voice},
    {{"start_monitor", pool}, &commands::start_monitor},
    {{"monitor_level", in}, &commands::monitor_level},
    {{"start_session", task}, &commands::start_session},
    {{"toggle_bypass", in}, &commands::toggle_bypass},
    {{"open_settings", task}, &commands::open_settings},
    {{"server_config", task}, &commands::server_config},
    {{"mic_permission", in}, &commands::mic_permission},
    {{"install_driver", pool}, &commands::install_driver},
    {{"cancel_install", in}, &commands::cancel_install},
    {{"service_status", in}, &commands::service_status},
    {{"session_status", in}, &commands::session_status},
    {{"set_onboarding", in}, &commands::set_onboarding},
    {{"toggle_session", in}, &commands::toggle_session},
    {{"suspend_hotkeys", in}, &commands::suspend_hotkeys},
    {{"sound_test_mine", pool}, &commands::sound_test_mine},
    {{"refresh_account", task}, &commands::refresh_account},
    {{"uninstall_driver", pool}, &commands::uninstall_driver},
    {{"pick_driver_file", task}, &commands::pick_driver_file},
    {{"autostart_enabled", in}, &commands::autostart_enabled},
    {{"open_mic_settings", in}, &commands::open_mic_settings},
    {{"sound_test_theirs", pool}, &commands::sound_test_theirs},
    {{"set_original_gain", in}, &commands::set_original_gain},
    {{"export_transcript", task}, &commands::export_transcript},
    {{"set_floating_compact", in}, &commands::set_floating_compact},
    {{"auto_save_transcript", in}, &commands::auto_save_run_transcript},
    {{"request_mic_permission", pool}, &commands::request_mic_permission},
    {{"tray_available", in}, &commands::tray_available},
    // Operations on the calling window, which the pages of every window may use.
    {{"window:close", in}, &commands::window_close},
    {{"window:start_dragging", in}, &commands::window_start_dragging},
}};
// clang-format on

const std::array<CommandInfo, entries.size()> infos = [] {
    std::array<CommandInfo, entries.size()> out{};
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].info;
    return out;
}();

const Entry* find_entry(std::string_view name) {
    for (const auto& entry : entries) {
        if (entry.info.name == name) return &entry;
    }
    return nullptr;
}

// The page shows a refusal in its own words; the log keeps the native text as it came.
void log_refusal(std::string_view name, const Answer& answer) {
    if (!answer) base::log_warn("vexorandel_desktop::commands", "command {} refused: {}", name, answer.error().json);
}

// Answers exactly once, also when the body throws; the slot's own guard covers a task that is
// destroyed before it ran.
boost::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<App> app, Args args, ReplySlot slot) {
    const std::string name = args.command();
    Answer answer = std::unexpected(Rejection::text(fmt::format("command {} failed", name)));
    try {
        answer = co_await body(std::move(app), std::move(args));
    } catch (const std::exception& e) {
        base::log_error("vexorandel_desktop::commands", "command {} failed: {}", name, e.what());
        answer = std::unexpected(Rejection::text(fmt::format("command {} failed: {}", name, e.what())));
    }
    log_refusal(name, answer);
    slot.answer(answer);
}

}  // namespace

std::span<const CommandInfo> command_table() { return infos; }

const CommandInfo* find_command(std::string_view name) {
    const Entry* entry = find_entry(name);
    return entry ? &infos[static_cast<std::size_t>(entry - entries.data())] : nullptr;
}

bool invoke_handler(App& app, Call& call) {
    const Entry* entry = find_entry(call.name);
    if (!entry) return false;
    Args args(std::move(call.name), std::move(call.payload), std::move(call.window));
    if (const auto* body = std::get_if<InlineBody>(&entry->body)) {
        Answer answer = std::unexpected(Rejection::text(fmt::format("command {} failed", args.command())));
        try {
            answer = (*body)(app, args);
        } catch (const std::exception& e) {
            base::log_error("vexorandel_desktop::commands", "command {} failed: {}", args.command(), e.what());
            answer = std::unexpected(Rejection::text(fmt::format("command {} failed: {}", args.command(), e.what())));
        }
        log_refusal(args.command(), answer);
        call.reply.answer(answer);
        return true;
    }
    const TaskBody body = std::get<TaskBody>(entry->body);
    auto strand = boost::asio::make_strand(app.runtime());
    boost::asio::co_spawn(strand, run_task(body, app.shared_from_this(), std::move(args), std::move(call.reply)),
                          boost::asio::detached);
    return true;
}

void dispatch(App& app, Call call) {
    if (invoke_handler(app, call)) return;
    // The name as sent, but never a page's megabytes of it.
    constexpr std::size_t shown = 64;
    const std::string_view name = base::utf8_prefix(call.name, shown);
    call.reply.reject(
        Rejection::text(fmt::format("Command {}{} not found", name, name.size() < call.name.size() ? "…" : "")));
}

}  // namespace vx::desktop
