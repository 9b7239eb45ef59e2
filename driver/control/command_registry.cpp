// command_registry.cpp: the registered words are written at start and read by
// every command after it. The table has a fixed size and allocates nothing;
// a lookup walks it.
#include "driver/control/command_registry.h"

#include <array>
#include <cstddef>

#include "common/trace/tracer.h"

namespace {
first_command_handler first_handler = nullptr;
std::array<layer_command, 32> commands{};
size_t command_count = 0;
}  // namespace

void set_first_command_handler(first_command_handler handler)
{
    first_handler = handler;
}

void register_layer_commands(std::span<const layer_command> added)
{
    for (const layer_command& command : added) {
        if (command_count == commands.size()) {
            cl::trace_error_sz("register_layer_commands: the table is full\n");
            return;
        }
        commands[command_count++] = command;
    }
}

void clear_layer_commands()
{
    first_handler = nullptr;
    command_count = 0;
}

first_command_handler current_first_command_handler()
{
    return first_handler;
}

const layer_command* find_layer_command(std::u16string_view word)
{
    for (size_t i = 0; i < command_count; ++i)
        if (commands[i].word == word)
            return &commands[i];
    return nullptr;
}
