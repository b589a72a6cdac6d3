#include "apps/desktop/shell/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::desktop {

namespace fs = std::filesystem;

namespace {

// The XDG variable when it is an absolute path, else $HOME joined with the fallback.
base::Result<fs::path> base_folder(const EnvLookup& env, std::string_view variable, std::string_view fallback) {
    if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / fallback;
    return base::fail(fmt::format("cannot find the folder for {}: neither {} nor HOME is set to an absolute path",
                                  fallback, variable));
}

base::Result<fs::path> app_folder(const EnvLookup& env, std::string_view variable, std::string_view fallback) {
    auto base = base_folder(env, variable, fallback);
    if (!base) return base;
    return *base / app_identifier;
}

}  // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

base::Result<fs::path> config_folder(const EnvLookup& env) { return app_folder(env, "XDG_CONFIG_HOME", ".config"); }

base::Result<fs::path> settings_file(const EnvLookup& env) {
    auto folder = config_folder(env);
    if (!folder) return folder;
    return *folder / "settings.json";
}

base::Result<fs::path> log_folder(const EnvLookup& env) {
    auto folder = app_folder(env, "XDG_STATE_HOME", ".local/state");
    if (!folder) return folder;
    return *folder / "logs";
}

base::Result<fs::path> cache_folder(const EnvLookup& env) { return app_folder(env, "XDG_CACHE_HOME", ".cache"); }

base::Result<fs::path> runtime_folder(const EnvLookup& env) {
    if (auto value = env("XDG_RUNTIME_DIR"); value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value) / app_identifier;
    return cache_folder(env);
}

base::Status create_private_folders(const fs::path& folder) {
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return base::fail(fmt::format("cannot create the folder {}: {}", partial.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return base::fail(fmt::format("{} is not a folder", folder.string()));
    return {};
}

base::Status ensure_private_folder(const fs::path& folder) {
    if (auto made = create_private_folders(folder); !made) return made;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(fmt::format("cannot open the folder {}: {}", folder.string(), std::strerror(errno)));
    struct stat info {};
    base::Status status;
    if (::fstat(fd, &info) != 0)
        status = base::fail(fmt::format("cannot read the folder {}: {}", folder.string(), std::strerror(errno)));
    else if (info.st_uid != ::geteuid())
        status = base::fail(fmt::format("the folder {} belongs to another user", folder.string()));
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        status = base::fail(
            fmt::format("cannot close the folder {} to other users: {}", folder.string(), std::strerror(errno)));
    ::close(fd);
    return status;
}

}  // namespace vx::desktop
