// lnk_reader.h: a link file read back with an independent reader of the
// Shell Link format, for tests of the code that writes them.
#pragma once

#include <liblnk.h>

#include <filesystem>
#include <optional>
#include <string>

// Opens a link file with liblnk and copies its texts and icon index into a plain struct. One
// lambda in read_lnk handles each text: it asks for the size, fetches the bytes and reports
// whether the field was there. Two of those reports become the has_ flags, so a test can tell a
// field left out of the file from an empty one.
struct lnk_contents {
    std::string local_path, description, arguments, working_directory, icon_location;
    uint32_t icon_index = 0;
    bool has_working_directory = false, has_icon_location = false;
};

// Empty when the reader rejects the file.
inline std::optional<lnk_contents> read_lnk(const std::filesystem::path& file)
{
    liblnk_file_t* f = nullptr;
    if (liblnk_file_initialize(&f, nullptr) != 1) return std::nullopt;
    std::optional<lnk_contents> out;
    if (liblnk_file_open(f, file.c_str(), LIBLNK_OPEN_READ, nullptr) == 1) {
        lnk_contents c;
        auto text = [&](auto size_fn, auto get_fn, std::string& into) {
            size_t size = 0;
            if (size_fn(f, &size, nullptr) != 1 || size == 0) return false;
            std::string buffer(size, '\0');
            if (get_fn(f, reinterpret_cast<uint8_t*>(buffer.data()), size, nullptr) != 1) return false;
            // The size from liblnk counts the terminating zero, so copying up to the first zero
            // drops it: "abc" arrives as 4 bytes and is stored as 3.
            into.assign(buffer.c_str());
            return true;
        };
        text(liblnk_file_get_utf8_local_path_size, liblnk_file_get_utf8_local_path, c.local_path);
        text(liblnk_file_get_utf8_description_size, liblnk_file_get_utf8_description, c.description);
        text(liblnk_file_get_utf8_command_line_arguments_size, liblnk_file_get_utf8_command_line_arguments,
             c.arguments);
        c.has_working_directory = text(liblnk_file_get_utf8_working_directory_size,
                                       liblnk_file_get_utf8_working_directory, c.working_directory);
        c.has_icon_location =
            text(liblnk_file_get_utf8_icon_location_size, liblnk_file_get_utf8_icon_location, c.icon_location);
        liblnk_file_get_icon_index(f, &c.icon_index, nullptr);
        liblnk_file_close(f, nullptr);
        out = c;
    }
    // Reached after a failed open as well, so the handle is freed on both paths.
    liblnk_file_free(&f, nullptr);
    return out;
}
