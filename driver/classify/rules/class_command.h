// class_command.h: the class statement ("class" command and "class=" lines)
// and the command entry of a class set.
#pragma once

#include "driver/classify/rules/limit_set.h"

// Executes one class statement (the text after "class"). Interactive: the
// command, with replies, saving and printing; otherwise the loader, silent
// apart from errors, never deleting or saving.
void class_options_parse(limit_set& set, const char16_t* text, cl::tracer* out, bool interactive);

// The command handler of a class set: true when the line is not its own
// (the next handler is asked), false when it answered.
bool limit_command(limit_set& set, const char16_t* text, cl::tracer* out);
