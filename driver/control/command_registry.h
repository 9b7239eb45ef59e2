// command_registry.h: the commands of the layers above the control side that
// need no port, as the global handler finds them: a table that is filled in
// once at start (a row of the driver's static objects), so that the handler
// includes none of the layers.
#pragma once

#include <span>
#include <string_view>

namespace cl {
class tracer;
}

// A handler asked before every global word (the port listings): answered
// when the command at the cursor was its own, else passed_on.
using first_command_handler = bool (*)(const char16_t* cursor, cl::tracer* reply);

// A layer's command word; run is called with the cursor after the word.
struct layer_command {
    std::u16string_view word;
    void (*run)(const char16_t*& cursor, cl::tracer* reply);
};

// Sets the handler asked first (null: none) and adds a layer's words; the
// words stay registered until clear_layer_commands.
void set_first_command_handler(first_command_handler handler);
void register_layer_commands(std::span<const layer_command> commands);
void clear_layer_commands();

// The handler asked first, or null; the registered command of a word, or null.
first_command_handler current_first_command_handler();
const layer_command* find_layer_command(std::u16string_view word);

