// prio_lists.h: the priority lists of programs ("progs") and protocols
// ("prots") from settings.ini (standard) and user.ini (the user's), and the
// utility commands that list, change and restore them.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/http_server/mini_http_server.h"
#include "common/ini/ini_file.h"

namespace web {

struct prio_entry {
    std::string s;   // standard priority (settings.ini), or empty
    std::string u;   // user priority (user.ini), or empty
    std::string f;   // filter group, lower case
    std::u16string d;
};
using prio_list = std::map<std::u16string, prio_entry>;

extern std::mutex prio_list_lock;   // guards both lists

void load_prio_lists();
void load_prio_entries(cl::ini_file& ini, const std::string& prio, const std::string& set, bool user);
void restore_prio_defaults(const std::string& set);
// The entry's description, or the name itself; the caller holds prio_list_lock.
std::u16string prio_description(const std::u16string& name, const std::string& set);
// The list of "progs" or "prots".
prio_list& prio_list_of(const std::string& set);

void get_prio_list(cl::mini_http_server::req_params& params);
void set_item_prio(cl::mini_http_server::req_params& params);
void restore_defaults(cl::mini_http_server::req_params& params);

}  // namespace web
