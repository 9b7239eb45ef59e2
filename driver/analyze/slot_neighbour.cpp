// slot_neighbour.cpp: the slot command's help text; the command itself
// waits for the slot table.
#include "driver/analyze/slot_neighbour.h"

// Supplies the help text of the slot command and a slot_command that takes its arguments without
// acting on them. The text is one string literal joined from adjacent pieces, so the returned
// pointer stays valid for the life of the program and the caller must not free or modify it. The
// two functions share no state and can be called in any order.
const char* slot_help()
{
    return "\nslot      display or change traffic slot settings; <n> is the slot number 1-10\n"
           "   <n> show\n"
           "   <n> get/set name <name>\n"
           "   <n> get/set/add categories <colon-separated list of category names>\n"
           "   <n> get/set/add protocols <colon-separated list of protocol names>\n"
           "   <n> get/set/add programs <colon-separated list of program names>\n"
           "   <n> get/set mode   get/set the traffic counting mode.  available modes are:\n"
           "      tx, rx, max, total_tx, total_rx, total_max, nettalk_tx, nettalk_rx, nettalk_max\n"
           "      'max' modes display rx or tx, whichever is faster in percent\n"
           "      'total' modes display all traffic, ignoring protocol/program settings\n"
           "   unused protocols  display protocols that have not been assigned to a slot\n"
           "   unused programs   display program names that have not been assigned to a slot\n"
           "   save    save all slot settings to user.ini\n"
           "   reload  load all slot settings from user.ini\n"
           "   reset   reset all slot settings to default\n"
           "   show    show all settings for all slots\n";
}

void slot_command(const char16_t*, cl::tracer*) {}
