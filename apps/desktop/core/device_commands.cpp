// The device commands (lists, the test tone, the input monitor), the sound tests and the voice
// preview, and the small ones: the microphone permission, the about box and opening links.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/core/audio_tools.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/core/links.hpp"
#include "apps/desktop/core/notices.hpp"
#include "apps/desktop/core/sound_tests.hpp"
#include "apps/desktop/core/transcript_files.hpp"
#include "audio-core/devices.hpp"

namespace vx::desktop::commands {
namespace {

Rejection refuse(const base::Error& error) { return Rejection::error(error); }

template <class T>
Answer leased_answer(const std::expected<T, std::string>& result, const std::function<Reply(const T&)>& reply) {
    if (!result) return std::unexpected(Rejection::text(result.error()));
    return reply(*result);
}

// Listing the devices waits up to 5 s on a hung sound server, and so does resolving an empty choice
// (it lists them): both run on the pool, never on the runtime's threads or the window's.
boost::asio::awaitable<std::string> resolved_on_pool(const AppPtr& app, std::string id, DeviceKind kind) {
    auto resolve = [id = std::move(id), kind] { return resolve_device(id, kind); };
    auto resolved = co_await base::run_blocking(app->pool(), std::move(resolve));
    // Only a pool that has shut down fails here; the empty id then fails where it is opened.
    co_return resolved ? std::move(*resolved) : std::string();
}

}  // namespace

Task list_devices(AppPtr app, Args) {
    auto list = [] { return audio::enumerate_devices(); };
    const auto devices = co_await base::run_blocking(app->pool(), std::move(list));
    if (!devices) co_return std::unexpected(refuse(devices.error()));
    co_return Reply::raw(device_list_json(*devices));
}

Task real_devices(AppPtr app, Args) {
    auto list = [] { return list_real_devices(); };
    const auto devices = co_await base::run_blocking(app->pool(), std::move(list));
    if (!devices) co_return std::unexpected(refuse(devices.error()));
    co_return Reply::raw(real_devices_json(*devices));
}

Task test_tone(AppPtr app, Args args) {
    const auto device_id = args.text("deviceId");
    if (!device_id) co_return std::unexpected(device_id.error());
    // The tone holds its thread for a second: the long lane, where it resolves the device too.
    auto play = [id = *device_id] { return play_test_tone(resolve_device(id, DeviceKind::output)); };
    const auto played = co_await base::run_blocking(app->long_pool(), std::move(play));
    if (!played) co_return std::unexpected(refuse(played.error()));
    co_return Reply::null();
}

Task start_monitor(AppPtr app, Args args) {
    const auto device_id = args.text("deviceId");
    if (!device_id) co_return std::unexpected(device_id.error());
    const auto turn = take_monitor_turn(app->state());
    // An empty choice lists the devices, and opening waits for the stream to run: on the pool.
    // Opened before the running monitor is touched: a failure leaves that one metering.
    auto open = [id = *device_id] { return open_input_monitor(monitor_input(id)); };
    auto monitor = co_await base::run_blocking(app->pool(), std::move(open));
    if (!monitor) co_return std::unexpected(refuse(monitor.error()));
    monitor->window = args.window();
    // A later start or a stop since the turn was taken wins; this capture then just ends.
    if (!replace_input_monitor(app->state(), std::move(*monitor), turn)) co_return Reply::null();
    // The window's clean-up may have run while the capture opened, finding nothing to stop; the
    // host forgets a window before that clean-up, so one of the two always sees the other.
    if (!app->ports().windows->exists(args.window())) stop_input_monitor_of(app->state(), args.window());
    co_return Reply::null();
}

Answer stop_monitor(App& app, const Args&) {
    stop_input_monitor(app.state());
    return Reply::null();
}

Answer monitor_level(App& app, const Args&) { return Reply::value(nlohmann::json(input_monitor_level(app.state()))); }

Task preview_voice(AppPtr app, Args args) {
    const auto language = args.text("language");
    if (!language) co_return std::unexpected(language.error());
    const auto voice = args.text("voice");
    if (!voice) co_return std::unexpected(voice.error());
    const auto speed = args.f32("speed");
    if (!speed) co_return std::unexpected(speed.error());
    auto output = co_await resolved_on_pool(app, settings_snapshot(app->state()).headphones_id, DeviceKind::output);
    LeaseJob<bool> job = [app, language = *language, voice = *voice, speed = *speed,
                          output = std::move(output)](account::LeaseKeys keys) {
        return preview_job(app, std::move(keys), language, voice, speed, output);
    };
    const auto done = co_await run_leased_test<bool>(app, std::move(job));
    co_return leased_answer<bool>(done, [](const bool&) { return Reply::null(); });
}

Task sound_test_mine(AppPtr app, Args args) {
    const auto seconds = args.f32("seconds");
    if (!seconds) co_return std::unexpected(seconds.error());
    // An unbounded or nonsensical length would record without end into memory.
    if (auto refusal = recording_seconds_refusal(*seconds)) co_return std::unexpected(Rejection::text(*refusal));
    auto settings = settings_snapshot(app->state());
    auto pick_input = [mic = settings.mic_id] { return sound_test_input(mic); };
    auto input = co_await base::run_blocking(app->pool(), std::move(pick_input));
    if (!input) co_return std::unexpected(refuse(input.error()));
    auto output = co_await resolved_on_pool(app, settings.headphones_id, DeviceKind::output);
    // The microphone is recorded under the lease: a user who is not signed in, or has no balance
    // left, is told so before speaking for nothing.
    LeaseJob<Transcript> job = [app, settings = std::move(settings), input = std::move(*input), seconds = *seconds,
                                output = std::move(output)](account::LeaseKeys keys) {
        return mine_test_job(app, std::move(keys), settings, input, seconds, output);
    };
    const auto heard = co_await run_leased_test<Transcript>(app, std::move(job));
    co_return leased_answer<Transcript>(heard,
                                        [](const Transcript& t) { return Reply::raw(sound_test_result_json(t)); });
}

Task sound_test_theirs(AppPtr app, Args) {
    auto settings = settings_snapshot(app->state());
    auto output = co_await resolved_on_pool(app, settings.headphones_id, DeviceKind::output);
    LeaseJob<Transcript> job = [app, settings = std::move(settings),
                                output = std::move(output)](account::LeaseKeys keys) {
        return theirs_test_job(app, std::move(keys), settings, output);
    };
    const auto heard = co_await run_leased_test<Transcript>(app, std::move(job));
    co_return leased_answer<Transcript>(heard,
                                        [](const Transcript& t) { return Reply::raw(sound_test_result_json(t)); });
}

Task request_mic_permission(AppPtr app, Args) {
    // Nothing to ask on this platform; the step still runs where a platform would block on the user.
    auto ask = [] { return true; };
    const auto granted = co_await base::run_blocking(app->long_pool(), std::move(ask));
    if (!granted) co_return std::unexpected(refuse(granted.error()));
    co_return Reply::boolean(*granted);
}

Answer open_url(App& app, const Args& args) {
    const auto url = args.text("url");
    if (!url) return std::unexpected(url.error());
    // The records folder is made by the first save; opening it before then makes it, empty.
    const Settings settings = settings_snapshot(app.state());
    if (std::filesystem::path(*url) == records_folder(settings)) {
        if (auto made = create_records_folder(settings); !made)
            return std::unexpected(Rejection::text("无法创建记录文件夹：" + made.error().one_line()));
    }
    auto target = openable_uri(*url);
    if (!target) return std::unexpected(refuse(target.error()));
    const auto& opener = app.ports().opener;
    if (!opener) return std::unexpected(Rejection::text("此环境无法打开链接或文件夹"));
    if (auto opened = opener->open(*target); !opened) return std::unexpected(refuse(opened.error()));
    return Reply::null();
}

Answer app_info(App&, const Args&) {
    nlohmann::ordered_json info;
    info["version"] = program_version();
    info["notices"] = std::string(third_party_notices());
    return Reply::value(info);
}

}  // namespace vx::desktop::commands
