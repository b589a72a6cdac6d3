// Transcript files: the export through the save dialog, the automatic save at the end of a run, and
// the records folder. The dialogs block until the user answers, so they wait on the blocking pool.
#include <boost/asio/use_awaitable.hpp>

#include "account/billing_client.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/transcript_files.hpp"

namespace vx::desktop::commands {
namespace {

namespace fs = std::filesystem;

// Paths are shown to the page as text; bytes that are not UTF-8 become U+FFFD.
Reply path_reply(const fs::path& path) { return Reply::text(account::lossy_utf8(path.string())); }

// The one filter the save dialog offers, named after the format the page chose.
FileFilter export_filter(const std::string& extension) {
    if (extension == "md") return {"Markdown", {extension}};
    if (extension == "srt") return {"SRT 字幕", {extension}};
    return {"纯文本", {extension}};
}

}  // namespace

Answer records_dir(App& app, const Args&) { return path_reply(records_folder(settings_snapshot(app.state()))); }

Task pick_folder(AppPtr app, Args) {
    const auto dialogs = app->ports().dialogs;
    if (!dialogs) co_return Reply::null();
    auto ask = [dialogs] { return dialogs->pick_folder(""); };
    auto chosen = co_await base::run_blocking(app->long_pool(), std::move(ask));
    if (!chosen) co_return std::unexpected(Rejection::error(chosen.error()));
    if (!*chosen || (*chosen)->empty()) co_return Reply::null();
    co_return path_reply(**chosen);
}

Task export_transcript(AppPtr app, Args args) {
    auto file_name = args.text("fileName");
    if (!file_name) co_return std::unexpected(file_name.error());
    auto extension = args.text("extension");
    if (!extension) co_return std::unexpected(extension.error());
    auto content = args.text("content");
    if (!content) co_return std::unexpected(content.error());

    const auto dialogs = app->ports().dialogs;
    if (!dialogs) co_return Reply::null();
    // The dialog asks before replacing an existing file, so the write may replace what was chosen.
    // The dialog opens in the records folder, where the automatic saves go, not in the program's own
    // working folder; the page's name gives only the file's name.
    const fs::path suggested = fs::path(*file_name).filename();
    auto ask_and_write =
        [dialogs, filter = export_filter(*extension),
         name = suggested.empty() ? *file_name : (records_folder(settings_snapshot(app->state())) / suggested).string(),
         text = std::move(*content)]() -> base::Result<std::optional<fs::path>> {
        auto chosen = dialogs->save_file("", name, {filter});
        if (!chosen || chosen->empty()) return std::nullopt;
        if (auto written = write_transcript(*chosen, text); !written) return std::unexpected(written.error());
        return chosen;
    };
    auto written = co_await base::run_blocking(app->long_pool(), std::move(ask_and_write));
    if (!written) co_return std::unexpected(Rejection::error(written.error()));
    if (!*written) co_return Reply::null();
    co_return path_reply(**written);
}

Answer auto_save_transcript(App& app, const Args& args) {
    auto file_name = args.text("fileName");
    if (!file_name) return std::unexpected(file_name.error());
    auto content = args.text("content");
    if (!content) return std::unexpected(content.error());

    const Settings settings = settings_snapshot(app.state());
    if (!settings.auto_save) return Reply::null();
    auto written = save_transcript_file(settings, *file_name, *content);
    if (!written) return std::unexpected(Rejection::error(written.error()));
    return path_reply(*written);
}

}  // namespace vx::desktop::commands
