// service_state.cpp: the service's key, status record and run files of the
// service control manager.
#include "platform/win32/service/service_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/registry/registry.h"

namespace win::scm {

std::u16string service_key_path(std::u16string_view name)
{
    return u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
}

std::filesystem::path run_file(std::u16string_view name, const char* suffix)
{
    std::u16string lower(name);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    std::string narrow;
    machine::to_utf8(lower, narrow);
    for (char& c : narrow)
        if (c == '/' || c == '\\')
            c = '_';
    const std::filesystem::path dir = machine::root_path() / "objects" / "services";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir / (narrow + suffix);
}

bool read_status(std::u16string_view name, status_record& out)
{
    const int fd = ::open(run_file(name, ".status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, &out, sizeof out);
    ::close(fd);
    return n == ssize_t(sizeof out);
}

bool write_status(std::u16string_view name, const status_record& record)
{
    const std::filesystem::path path = run_file(name, ".status");
    const std::filesystem::path temp = path.string() + "." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, &record, sizeof record) == ssize_t(sizeof record);
    ::close(fd);
    return written && ::rename(temp.c_str(), path.c_str()) == 0;
}

namespace {

bool process_alive(int32_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

service_status current_status(std::u16string_view name)
{
    status_record r;
    if (!read_status(name, r)) {
        service_status s;
        s.service_type = service_win32_own_process;
        s.current_state = service_stopped;
        return s;
    }
    if (r.status.current_state != service_stopped && !process_alive(r.pid)) {
        r.status.current_state = service_stopped;
        r.status.controls_accepted = 0;
        r.status.win32_exit_code = error_process_aborted;
        r.status.check_point = r.status.wait_hint = 0;
    }
    return r.status;
}

bool marked_for_delete(std::u16string_view name)
{
    hkey key = nullptr;
    const std::u16string path = service_key_path(name);
    if (reg_open_key_ex_w(hkey_local_machine, path.c_str(), 0, key_read, &key) != 0)
        return false;
    uint32_t value = 0, size = sizeof value, type = 0;
    const bool marked = reg_query_value_ex_w(key, u"DeleteFlag", nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                                             &size) == 0 &&
                        type == reg_dword && value == 1;
    reg_close_key(key);
    return marked;
}

namespace {

void delete_tree(hkey parent, const std::u16string& sub)
{
    hkey key = nullptr;
    if (reg_open_key_ex_w(parent, sub.c_str(), 0, key_all_access, &key) != 0)
        return;
    for (;;) {
        char16_t child[256];
        uint32_t length = 256;
        if (reg_enum_key_ex_w(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        delete_tree(key, std::u16string(child, length));
    }
    reg_close_key(key);
    reg_delete_key_w(parent, sub.c_str());
}

}  // namespace

void remove_service(std::u16string_view name)
{
    delete_tree(hkey_local_machine, service_key_path(name));
    std::error_code ec;
    std::filesystem::remove(run_file(name, ".status"), ec);
    std::filesystem::remove(run_file(name, ".sock"), ec);
}

}  // namespace win::scm
