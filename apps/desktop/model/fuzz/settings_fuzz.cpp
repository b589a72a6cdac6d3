// libFuzzer target for the settings reader: any bytes must either fail cleanly or give a record
// that both written forms read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/desktop/model/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = vx::desktop::settings_from_str(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read) return 0;
    const auto file_text = vx::desktop::settings_file_text(*read);
    if (!file_text) {
        std::fprintf(stderr, "a record read from a file cannot be written back\n");
        std::abort();
    }
    for (const std::string& text : {*file_text, vx::desktop::serialize_settings(*read)}) {
        const auto again = vx::desktop::settings_from_str(text);
        if (!again || std::memcmp(&again->speed, &read->speed, sizeof(float)) != 0 || *again != *read) {
            std::fprintf(stderr, "the record does not read back from: %s\n", text.c_str());
            std::abort();
        }
    }
    return 0;
}
