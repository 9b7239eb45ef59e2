// build_paths.h: paths of the build's own files (programs, libraries, the
// build and source folders) for tests and benchmarks, worked out when they
// run rather than written into their objects: the compiler cache can then
// serve objects built in one clone to another. Included by kv_path_defines.
#pragma once

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

namespace kv_build {

// Every program of the build runs from <build>/bin.
inline const std::string& build_dir()
{
    static const std::string dir = [] {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path(exe, n > 0 ? size_t(n) : 0);
        for (int up = 0; up < 2; ++up)
            path = path.substr(0, path.find_last_of('/'));
        return path;
    }();
    return dir;
}

// The configuration writes the source folder's path into the build folder.
inline const std::string& source_dir()
{
    static const std::string dir = [] {
        std::ifstream in(build_dir() + "/source_dir.txt");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }();
    return dir;
}

// Kept for the process, so that the text can stand where a literal stood.
inline const char* keep(std::string text)
{
    static std::mutex lock;
    static std::set<std::string> kept;
    std::lock_guard<std::mutex> hold(lock);
    return kept.insert(std::move(text)).first->c_str();
}

inline const char* in_build(const char* relative)
{
    return keep(*relative ? build_dir() + "/" + relative : build_dir());
}

inline const char* in_source(const char* relative)
{
    return keep(*relative ? source_dir() + "/" + relative : source_dir());
}

}  // namespace kv_build
