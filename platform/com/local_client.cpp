// local_client.cpp: the client side of local servers: the class's server is
// reached over its socket (started from its LocalServer32 command when none
// listens), and its objects are proxies that carry every IDispatch call to
// the server and its answer back, one call at a time per connection.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/class_table.h"
#include "platform/com/dispatch.h"
#include "platform/com/remote_wire.h"
#include "platform/win32/process/process.h"
#include "platform/win32/process/program_path.h"
#include "platform/win32/registry/registry.h"

namespace com {

namespace {

constexpr auto server_start_limit = std::chrono::seconds(30);
constexpr auto server_poll_step = std::chrono::milliseconds(20);

// One connection to a server; its proxies share it and the last one closes it.
class connection {
public:
    explicit connection(int socket) : fd(socket) {}
    ~connection() { ::close(fd); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Sends the request and reads its answer; false when the server is gone.
    bool call(const wire::writer& request, std::string& answer)
    {
        std::lock_guard guard(lock);
        if (broken) return false;
        if (!wire::send_frame(fd, request.bytes) || !wire::receive_frame(fd, answer)) {
            broken = true;
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        return true;
    }

private:
    std::mutex lock;
    int fd;
    bool broken = false;
};

class proxy final : public idispatch {
public:
    proxy(std::shared_ptr<connection> c, uint64_t object) : link(std::move(c)), id(object) {}

    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out) return e_pointer;
        *out = nullptr;
        // Every interface of the object is a dispatch interface, which this
        // proxy serves; the server tells whether the object has it.
        if (iid != iid_iunknown) {
            wire::writer w;
            request(w, wire::op::query_interface);
            w.id(iid);
            hresult h;
            if (!exchange(w, h)) return rpc_e_disconnected;
            if (failed(h)) return h;
        }
        add_ref();
        *out = static_cast<idispatch*>(this);
        return s_ok;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        const uint32_t left = --refs;
        if (left == 0) {
            wire::writer w;
            request(w, wire::op::release);
            hresult h;
            exchange(w, h);
            delete this;
        }
        return left;
    }

    hresult get_type_info_count(uint32_t* count) override
    {
        if (!count) return e_pointer;
        wire::writer w;
        request(w, wire::op::type_info_count);
        std::string answer;
        if (!link->call(w, answer)) return rpc_e_disconnected;
        wire::reader r(answer);
        const hresult h = hresult(r.u32());
        *count = r.u32();
        return r.ok ? h : rpc_e_disconnected;
    }

    // Type information stays in the server: its failures come back as they
    // are; where it has one, none crosses and the answer is e_notimpl.
    hresult get_type_info(uint32_t index, uint32_t lcid, itype_info** out) override
    {
        if (!out) return e_pointer;
        *out = nullptr;
        wire::writer w;
        request(w, wire::op::type_info);
        w.u32(index);
        w.u32(lcid);
        hresult h;
        if (!exchange(w, h)) return rpc_e_disconnected;
        return failed(h) ? h : e_notimpl;
    }

    hresult get_ids_of_names(const guid& iid, char16_t** names, uint32_t count, uint32_t lcid, int32_t* ids) override
    {
        if (!names || !ids) return e_invalidarg;
        if (count > wire::max_items) return e_invalidarg;
        wire::writer w;
        request(w, wire::op::ids_of_names);
        w.id(iid);
        w.u32(lcid);
        w.u32(count);
        for (uint32_t i = 0; i < count; ++i)
            w.text(names[i] ? std::u16string_view(names[i]) : std::u16string_view());
        std::string answer;
        if (!link->call(w, answer)) return rpc_e_disconnected;
        wire::reader r(answer);
        const hresult h = hresult(r.u32());
        for (uint32_t i = 0; i < count; ++i)
            ids[i] = int32_t(r.u32());
        return r.ok ? h : rpc_e_disconnected;
    }

    hresult invoke(int32_t dispid, const guid& iid, uint32_t lcid, uint16_t flags, disp_params* params,
                   variant* result, excep_info* excep, uint32_t* arg_err) override
    {
        const disp_params none{};
        const disp_params& p = params ? *params : none;
        if ((p.count && !p.args) || (p.named_count && !p.named_args) || p.named_count > p.count ||
            p.count > wire::max_items)
            return e_invalidarg;
        wire::writer w;
        request(w, wire::op::invoke);
        w.u32(uint32_t(dispid));
        w.id(iid);
        w.u32(lcid);
        w.u16(flags);
        w.u32(p.count);
        // An object argument travels only when it lives in this server.
        const wire::object_to_id name = [this](iunknown* object, uint64_t& out) {
            auto* known = dynamic_cast<proxy*>(object);
            if (!known || known->link != link) return false;
            out = known->id;
            return true;
        };
        for (uint32_t i = 0; i < p.count; ++i)
            if (!wire::put_variant(w, p.args[i], name)) return disp_e_badvartype;
        w.u32(p.named_count);
        for (uint32_t i = 0; i < p.named_count; ++i)
            w.u32(uint32_t(p.named_args[i]));
        w.u8(result != nullptr);
        std::string answer;
        if (!link->call(w, answer)) return rpc_e_disconnected;
        wire::reader r(answer);
        const hresult h = hresult(r.u32());
        variant value;
        const bool value_ok = wire::get_variant(r, value, [this](uint64_t object) -> iunknown* {
            return new proxy(link, object);
        });
        const uint32_t err = r.u32();
        const hresult scode = hresult(r.u32());
        const std::u16string source = r.text(), description = r.text();
        if (!r.ok || !value_ok) {
            variant_clear(&value);
            return rpc_e_disconnected;
        }
        if (arg_err) *arg_err = err;
        if (excep && h == disp_e_exception) {
            clear_excep_info(excep);
            excep->scode = scode;
            excep->source = sys_alloc_string_len(source.data(), uint32_t(source.size()));
            excep->description = sys_alloc_string_len(description.data(), uint32_t(description.size()));
        }
        if (result) {
            variant_clear(result);
            *result = value;
        } else {
            variant_clear(&value);
        }
        return h;
    }

private:
    void request(wire::writer& w, wire::op o) const
    {
        w.u8(uint8_t(o));
        w.u64(id);
    }
    bool exchange(const wire::writer& w, hresult& h)
    {
        std::string answer;
        if (!link->call(w, answer)) return false;
        wire::reader r(answer);
        h = hresult(r.u32());
        return r.ok;
    }

    std::shared_ptr<connection> link;
    uint64_t id;
    std::atomic<uint32_t> refs{1};
};

// The class's LocalServer32 command; empty without one.
std::u16string local_server_command(const guid& clsid)
{
    const std::u16string key = u"CLSID\\" + guid_text(clsid) + u"\\LocalServer32";
    win::hkey k = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_classes_root, key.c_str(), 0, win::key_read, &k) != 0) return {};
    std::u16string command;
    if (!win::reg_query_text(k, nullptr, command)) command.clear();
    win::reg_close_key(k);
    return command;
}

// Starts the server and waits until it listens, it ends or the time is up.
int start_server(const guid& clsid, const std::u16string& command)
{
    win::process_information info;
    std::u16string line = command;
    // A path with blanks that names the program as a whole is quoted, as the
    // command line of a server registered without quotes means it.
    std::string file;
    if (!command.empty() && command.front() != u'"' && command.find(u' ') != std::u16string::npos &&
        win::program_file(command, file))
        line = u"\"" + command + u"\"";
    // The server is the system's child, not the client's: none of the
    // client's standard handles reach it.
    win::startupinfo_w startup;
    startup.flags = win::startf_usestdhandles;
    if (!win::create_process_w(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup, &info))
        return -1;
    win::close_handle(info.thread);
    const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
    int fd = -1;
    while ((fd = wire::connect_server(clsid)) < 0 && std::chrono::steady_clock::now() < deadline) {
        uint32_t code = 0;
        if (win::get_exit_code_process(info.process, &code) && code != win::still_active) break;
        std::this_thread::sleep_for(server_poll_step);
    }
    win::close_handle(info.process);
    return fd;
}

}  // namespace

hresult detail::create_local_instance(const guid& clsid, const guid& iid, void** out)
{
    int fd = wire::connect_server(clsid);
    if (fd < 0) {
        const std::u16string command = local_server_command(clsid);
        if (command.empty()) return regdb_e_classnotreg;
        fd = start_server(clsid, command);
        if (fd < 0) return co_e_server_exec_failure;
    }
    auto link = std::make_shared<connection>(fd);
    wire::writer w;
    w.u8(uint8_t(wire::op::create));
    w.u64(0);
    w.id(iid);
    std::string answer;
    if (!link->call(w, answer)) return co_e_server_exec_failure;
    wire::reader r(answer);
    const hresult h = hresult(r.u32());
    const uint64_t object = r.u64();
    if (!r.ok) return co_e_server_exec_failure;
    if (failed(h)) return h;
    *out = static_cast<idispatch*>(new proxy(std::move(link), object));
    return s_ok;
}

hresult clsid_from_prog_id(const char16_t* prog_id, guid& clsid)
{
    if (!prog_id || !*prog_id) return e_invalidarg;
    const std::u16string key = std::u16string(prog_id) + u"\\CLSID";
    win::hkey k = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_classes_root, key.c_str(), 0, win::key_read, &k) != 0)
        return co_e_classstring;
    std::u16string text;
    const bool found = win::reg_query_text(k, nullptr, text);
    win::reg_close_key(k);
    return found && guid_from_text(text, clsid) ? s_ok : co_e_classstring;
}

}  // namespace com
