// ini_list_reference.h: list arguments that take their items from an ini
// section: "@section" (settings.ini), "@user.ini/section" and
// "@file/section" (a file of the program-data folder, read for this call).
#pragma once

#include <string>
#include <vector>

#include "common/ini/cached_ini.h"

namespace cl {

// Where references are read: the settings.ini and user.ini objects and the
// program-data folder (with or without its trailing backslash).
struct ini_list_sources {
    cached_ini* settings = nullptr;
    cached_ini* user = nullptr;
    std::u16string program_data_dir;
};

// The driver registers its objects once its settings are loaded.
void set_ini_list_sources(const ini_list_sources& sources);

// reference is the text after the '@'. A file part (before the first '/')
// is cut off, leaving the section name in reference. lines receives the
// section's key lines as key=value and its other lines except comments, in
// file order; it is left as it was when the section or the file is missing
// or the file name is refused (one holding '\', ':' or "..", or empty: only
// files of the program-data folder are read).
void ini_list_reference_read(std::u16string& reference, std::vector<std::u16string>& lines);
void ini_list_reference_read(const ini_list_sources& sources, std::u16string& reference,
                             std::vector<std::u16string>& lines);

}  // namespace cl
