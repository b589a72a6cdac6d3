#pragma once
// Recording fakes of the hotkey, tray, start-at-login and dialog ports for the command tests.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/core/shell_ports.hpp"

namespace vx::desktop::test {

// Registers every hotkey as ok unless its text is listed in `occupied`; records each call.
class RecordingHotkeys final : public HotkeyPort {
public:
    std::vector<HotkeyStatus> apply(const Settings& settings) override {
        std::lock_guard lock(mutex_);
        const std::pair<const char*, std::string> bindings[] = {{"toggle", settings.hotkey_toggle},
                                                                {"mute", settings.hotkey_mute},
                                                                {"bypass", settings.hotkey_bypass},
                                                                {"floating", settings.hotkey_floating}};
        last_.clear();
        for (const auto& [action, keys] : bindings) {
            if (!settings.hotkeys_enabled) {
                last_.push_back({action, keys, false, "已停用"});
            } else if (std::find(occupied.begin(), occupied.end(), keys) != occupied.end()) {
                last_.push_back({action, keys, false, "已被其他程序占用：" + keys});
            } else {
                last_.push_back({action, keys, true, std::nullopt});
            }
        }
        applied_.push_back(settings);
        calls_.push_back("apply");
        return last_;
    }
    std::vector<HotkeyStatus> statuses() const override {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void set_suspended(bool suspended) override {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
        calls_.push_back(suspended ? "suspend" : "resume");
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Settings> applied() const {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    bool suspended() const {
        std::lock_guard lock(mutex_);
        return suspended_;
    }

    std::vector<std::string> occupied;

private:
    mutable std::mutex mutex_;
    std::vector<HotkeyStatus> last_;
    std::vector<Settings> applied_;
    std::vector<std::string> calls_;
    bool suspended_ = false;
};

class RecordingTray final : public TrayPort {
public:
    void set_hotkey_texts(const std::string& toggle, const std::string& mute) override {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(toggle, mute);
    }
    std::vector<std::pair<std::string, std::string>> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> texts_;
};

// A start-at-login entry held in memory; `readable` false makes it unreadable, which reads as off.
class FakeAutostart final : public AutostartPort {
public:
    bool is_enabled() override {
        std::lock_guard lock(mutex_);
        return readable && enabled;
    }
    base::Status enable() override { return record("enable", true); }
    base::Status disable() override { return record("disable", false); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool enabled = false;
    bool readable = true;
    bool fail = false;

private:
    base::Status record(const char* call, bool value) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (fail) return base::fail("start at login failed");
        enabled = value;
        return {};
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Opens nothing; keeps every address it was handed.
class RecordingOpener final : public OpenerPort {
public:
    base::Status open(const std::string& uri) override {
        opened.push_back(uri);
        return {};
    }
    std::vector<std::string> opened;
};

// Answers each dialog with the next scripted choice (nullopt: cancelled) and records what it was shown.
class ScriptedDialogs final : public DialogPort {
public:
    struct Shown {
        std::string kind;  // "folder", "file", "save"
        std::string title;
        std::string suggested_name;
        std::vector<FileFilter> filters;
    };

    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return next({"folder", title, "", {}});
    }
    std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                   const std::vector<FileFilter>& filters) override {
        return next({"file", title, "", filters});
    }
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                   const std::vector<FileFilter>& filters) override {
        return next({"save", title, suggested_name, filters});
    }

    void answer(std::optional<std::filesystem::path> choice) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(choice));
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::optional<std::filesystem::path> next(Shown shown) {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(shown));
        if (answers_.empty()) return std::nullopt;
        auto choice = std::move(answers_.front());
        answers_.pop_front();
        return choice;
    }
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<Shown> shown_;
};

}  // namespace vx::desktop::test
