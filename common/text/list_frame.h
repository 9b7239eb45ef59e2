// list_frame.h: the frame shared by the list scanners: items separated by ','
// read into a vector that is emptied first.
#pragma once

#include <vector>

namespace cl {

enum class list_item {
    added,        // read and appended
    dropped,      // read, but not kept
    unreadable,   // nothing to read here: the list ends
    rejected,     // the whole list is refused
};

// When an item cannot be read the result is whether the cursor moved since the
// call: a first item that consumes nothing gives false, while a trailing comma
// or a bad item after one gives true with the items before it. The cursor is
// then at the start of the item that could not be read.
template <class T, class Read>
bool read_list(const char16_t*& cursor, std::vector<T>& out, Read read)
{
    out.clear();
    if (!cursor) return false;
    const char16_t* const start = cursor;
    for (;;) {
        const char16_t* const item = cursor;
        switch (read(cursor, out)) {
        case list_item::rejected: return false;
        case list_item::unreadable:
            // The item belongs to what follows the list: the caller reads it
            // from its first character.
            cursor = item;
            return cursor != start;
        case list_item::added:
        case list_item::dropped: break;
        }
        if (*cursor != u',') return true;
        ++cursor;
    }
}

}  // namespace cl
