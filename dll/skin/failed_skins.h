// failed_skins.h: skin files whose load failed, kept with the stamps (size
// and last write time) that the files the failed parse read had before it
// read them: a host that retries a failing skin at every pass parses it
// again only once one of those files changed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace skin {

// A file as the parse found it; a missing file is a stamp too, so that the
// file's arrival is a change.
struct file_stamp {
    std::u16string path;   // full path
    bool exists = false;
    uint64_t size = 0;
    uint64_t write_time = 0;   // 100-ns units
    bool operator==(const file_stamp&) const = default;
};

// The stamp of a file name, relative names taken from the current folder.
file_stamp stamp_of(std::u16string_view file);

class failed_skins {
public:
    // True when the skin file failed before and every file its parse read
    // still has the stamp it had then.
    bool unchanged(std::u16string_view path) const;
    void remember(std::u16string_view path, std::vector<file_stamp> read);
    void forget(std::u16string_view path);
    void clear();
    size_t size() const;

    // A host names few skins; beyond this many failures the oldest go, and
    // forgetting one costs no more than one parse.
    static constexpr size_t max_remembered = 64;

private:
    mutable std::mutex lock;
    // By the skin path in lower case, with the order of remembering.
    std::map<std::u16string, std::pair<uint64_t, std::vector<file_stamp>>> failures;
    uint64_t next_order = 0;
};

}  // namespace skin
