// iplist_files.h: the lists named in the section [iplist] of an ini file and
// read from their files, and the ranges of the section [homenet].
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/classify/lists/ip_ranges.h"

namespace cl {
class ini_file;
class tracer;
}

// Lists being built, by name (compared exactly).
using iplist_map = std::map<std::u16string, std::unique_ptr<iplist>>;

// One usable line of [iplist]: the list name and its file name, trimmed,
// other white space inside them made blanks. False for comments and for a
// line without "=", with an empty name or an empty file name.
bool iplist_line_split(std::u16string_view line, std::u16string& name, std::u16string& file_name);

// For each usable line of the ini file's [iplist] (read fresh): writes
// "reading file '%?' for list '%?'...\n" and loads the file (taken relative
// to data_dir unless it begins with "\" or a drive letter and ":") into the
// list of that name, made empty and active at its first line; a file that
// cannot be opened gets the error text instead.
void iplist_read_files(cl::tracer* reply, cl::ini_file& ini, iplist_map& lists, std::u16string_view data_dir);

// The ranges of every line of the section in the eMule form; lines that do
// not parse and reversed ranges are skipped without notice.
void homenet_section_read(cl::ini_file& ini, std::u16string_view section, std::vector<ipv4_range>& v4,
                          std::vector<ipv6_range>& v6);
