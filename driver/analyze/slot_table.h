// slot_table.h: a port's ten traffic slots: per-packet counting by layer-7
// protocol and program, the per-statistics-slot publishing of each slot's
// number and name into the port's status record, and the slot command words
// that work on the table in memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct stat_slot;
namespace cl {
class ini_file;
}

// The two files of the slot settings: the defaults and the user's changes;
// either may be null (no file).
struct slot_files {
    cl::ini_file* settings = nullptr;
    cl::ini_file* user = nullptr;
};

inline constexpr int slot_count = 10;
inline constexpr size_t slot_name_max = 23;
inline constexpr int slot_mode_default = 2;

struct traffic_slot {
    std::u16string name;     // at most 23 characters
    uint32_t sent = 0;
    uint32_t received = 0;
    int32_t mode = slot_mode_default;
};

// The part of the port's status record the slots read and write.
struct slot_owner {
    const int32_t* rx_scale = nullptr;
    const int32_t* tx_scale = nullptr;
    const int32_t* total_rx_speed = nullptr;
    const int32_t* total_tx_speed = nullptr;
    stat_slot* slots = nullptr;   // ten records: speed and name
};

struct slot_table {
    slot_owner owner;
    std::array<traffic_slot, slot_count> slots;
    std::vector<int32_t> protocol_slot;   // per layer-7 id, -1 none; empty or 60 entries
    std::vector<int32_t> program_slot;    // per program id, -1 none; ids 0..3 unused
    int32_t protocol_catch_all = -1;
    int32_t program_catch_all = -1;
    uint32_t total_sent = 0;
    uint32_t total_received = 0;
    uint32_t tick_interval = 1;
    uint32_t last_tick = 0;

    // Categories, from the priority sections of the two files: program and
    // protocol name to category name, and each category's names in order.
    std::map<std::u16string, std::u16string> program_categories;
    std::map<std::u16string, std::vector<std::u16string>> programs_by_category;
    std::map<std::u16string, std::u16string> protocol_categories;
    std::map<std::u16string, std::vector<std::u16string>> protocols_by_category;
    // Categories given to slots (a name no section defines is kept too).
    std::map<std::u16string, int32_t> category_slot;
};

// Names of the counting modes 0..8, in mode order.
extern const char* const slot_mode_names[9];

// Empty names, zero counters, mode 2, no assignments; then a reset at `now_us`.
void slot_table_create(slot_table& table, const slot_owner& owner, uint32_t now_us);
// Clears assignments, catch-alls, totals and every slot; with files, then
// reads every slot from the defaults and then from the user's file. Returns
// the messages of reading (unknown modes and protocols).
std::string slots_reset(slot_table& table, uint32_t now_us, const slot_files* files = nullptr);
// One slot from or to section "slots" of a file: the name, categories,
// protocols, programs and mode keys of slot n (reading skips missing keys;
// reading returns its messages).
std::string slots_read(slot_table& table, cl::ini_file& ini, int n);
void slots_write(const slot_table& table, cl::ini_file& ini, int n);
// One accepted unfragmented IP packet: its direction, the layer-7 id and
// program id of its connection (0 and 0 without one) and its analysed IP length.
void slots_account(slot_table& table, bool received, uint32_t protocol_id, uint32_t program_id, uint32_t ip_len);
// Publishes every slot's number and name and zeroes the counters.
void slots_tick(slot_table& table, uint32_t now_us);

// share(bytes, scale) over an interval in µs: percent of the scale, at most 100.
uint32_t slot_share(uint32_t bytes, uint32_t scale, uint32_t interval_us);

// Skips leading blanks and keeps the rest, cut to 23 characters.
void slot_set_name(traffic_slot& slot, std::u16string_view text);
// The first word after blanks names the mode exactly; false (nothing
// changed) when it names none, with `word` set to it.
bool slot_set_mode(traffic_slot& slot, std::u16string_view text, std::u16string& word);
std::string slot_mode_name(const traffic_slot& slot);

// Assigns the layer-7 protocols of a colon-separated list to slot n (1..10),
// "*" standing for the catch-all; replacing clears slot n's protocols first.
// An unknown name changes nothing and returns false with `error` set.
bool slot_assign_protocols(slot_table& table, int n, std::u16string_view list, bool replace, std::string& error);
// Assigns the programs of a colon-separated list to slot n, "*" standing for
// the catch-all; unknown names join the program table (its warnings are
// appended to `messages`); the fixed programs below id 4 are ignored.
void slot_assign_programs(slot_table& table, int n, std::u16string_view list, bool replace, std::string& messages);
// Gives slot n the categories of a colon-separated list, replacing what the
// slot had: each category's protocols and programs join the slot.
void slot_assign_categories(slot_table& table, int n, std::u16string_view list, std::string& messages);
// Reads the category maps afresh from the priority sections ("higherprogs"
// .. "lowestprots") of the defaults and then of the user's file.
void slot_categories_refresh(slot_table& table, const slot_files& files);
std::string slot_categories_text(const slot_table& table, int k);
// The protocols of slot k as a colon-separated list; k = -1 lists the unused ones.
std::string slot_protocols_text(const slot_table& table, int k);
// The programs of slot k by id (names from the program table); k = -1 as above.
std::string slot_programs_text(const slot_table& table, int k);
std::string slot_print(const slot_table& table, int n);

// The slot command words "unused protocols", "unused programs", "save",
// "show", "reload", "reset", "clear", "<n> show", "<n> get/set name",
// "<n> get/set mode" and "<n> get/set/add" categories, protocols and
// programs; a change is put into the user's file at once. Returns the reply.
std::string slot_table_command(slot_table& table, std::u16string_view args, uint32_t now_us,
                               const slot_files& files = {});
// The help text of the slot command.
const char* slot_help();
