// wfirewall_vista.cpp: firewall rules as lines of one file in the machine
// root, read and rewritten under an exclusive lock so that processes that
// add and remove rules at once lose none.
#include "common/http_server/wfirewall_vista.h"

#if !KORVALUNE_KERNEL
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace cl {

namespace {

std::filesystem::path store_dir() { return machine::root_path() / "firewall"; }

// Holds the store's lock for one read or rewrite.
class store_lock {
public:
    store_lock()
    {
        fd = ::open((store_dir() / "rules.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~store_lock()
    {
        if (fd >= 0) ::close(fd);
    }
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

std::vector<wfirewall_vista::rule> read_rules()
{
    std::vector<wfirewall_vista::rule> out;
    std::ifstream in(store_dir() / "rules");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t a = line.find('\t'), b = line.rfind('\t');
        if (a == std::string::npos || b == a) continue;   // a damaged line is skipped, not fatal
        wfirewall_vista::rule r;
        const std::string proto = line.substr(a + 1, b - a - 1);
        if (proto == "ICMPv6") {
            r.icmpv6 = true;
            if (!machine::to_utf16(line.substr(0, a), r.name) || !machine::to_utf16(line.substr(b + 1), r.icmp_types))
                continue;
            out.push_back(std::move(r));
            continue;
        }
        if (proto != "TCP" && proto != "UDP") continue;
        r.tcp = proto == "TCP";
        unsigned long port = 0;
        try {
            port = std::stoul(line.substr(b + 1));
        } catch (...) {
            continue;
        }
        if (port == 0 || port > 65535) continue;
        r.port = uint16_t(port);
        if (!machine::to_utf16(line.substr(0, a), r.name)) continue;
        out.push_back(std::move(r));
    }
    return out;
}

bool write_rules(const std::vector<wfirewall_vista::rule>& rules)
{
    const std::filesystem::path tmp = store_dir() / "rules.new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& r : rules) {
            std::string name;
            machine::to_utf8(r.name, name);
            for (char& c : name)
                if (c == '\t' || c == '\n' || c == '\r') c = ' ';
            if (r.icmpv6) {
                std::string types;
                machine::to_utf8(r.icmp_types, types);
                out << name << "\tICMPv6\t" << types << '\n';
                continue;
            }
            out << name << '\t' << (r.tcp ? "TCP" : "UDP") << '\t' << r.port << '\n';
        }
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, store_dir() / "rules", ec);
    return !ec;
}

}  // namespace

bool wfirewall_vista::init(uint32_t profile_mask)
{
    std::error_code ec;
    std::filesystem::create_directories(store_dir(), ec);
    ready = !ec && std::filesystem::is_directory(store_dir(), ec);
    profiles = profile_mask;
    return ready;
}

bool wfirewall_vista::is_enabled()
{
    if (!ready) return false;
    std::ifstream in(store_dir() / "disabled");
    unsigned disabled = 0;
    if (in) in >> disabled;
    return (disabled & profiles) == 0;
}

bool wfirewall_vista::add_port(uint16_t port, bool tcp, const std::u16string& name)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<rule> all = read_rules();
    for (const rule& r : all)
        if (!r.icmpv6 && r.port == port && r.tcp == tcp) return true;
    std::u16string full = name + (tcp ? u" TCP " : u" UDP ");
    for (char c : std::to_string(port)) full += char16_t(c);
    all.push_back({full, tcp, port, false, {}});
    return write_rules(all);
}

bool wfirewall_vista::remove_port_rule(uint16_t port, bool tcp)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<rule> all = read_rules();
    const std::size_t before = all.size();
    std::erase_if(all, [&](const rule& r) { return !r.icmpv6 && r.port == port && r.tcp == tcp; });
    return all.size() == before || write_rules(all);
}

bool wfirewall_vista::add_icmpv6_rule(const std::u16string& name, const std::u16string& icmp_types)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<rule> all = read_rules();
    rule r;
    r.name = name;
    r.icmpv6 = true;
    r.tcp = false;
    r.icmp_types = icmp_types;
    all.push_back(std::move(r));
    return write_rules(all);
}

std::optional<wfirewall_vista::rule> wfirewall_vista::get_rule(const std::u16string& name)
{
    if (!ready) return std::nullopt;
    store_lock lock;
    for (rule& r : read_rules())
        if (r.name == name) return std::move(r);
    return std::nullopt;
}

bool wfirewall_vista::remove_rule_by_name(const std::u16string& name)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<rule> all = read_rules();
    const std::size_t before = all.size();
    std::erase_if(all, [&](const rule& r) { return r.name == name; });
    return all.size() == before || write_rules(all);
}

std::vector<wfirewall_vista::rule> wfirewall_vista::rules()
{
    if (!ready) return {};
    store_lock lock;
    return read_rules();
}

}  // namespace cl
#endif
