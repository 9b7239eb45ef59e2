// scoped_texts.h: language texts a page test defines for its run: each key
// reads as its own name unless the test sets another text; all are removed
// again at the end.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/lang/ml.h"

struct scoped_texts {
    std::vector<std::u16string> keys;

    explicit scoped_texts(std::initializer_list<const char*> names)
    {
        for (const char* name : names) set(name, nullptr);
    }
    ~scoped_texts()
    {
        for (const std::u16string& key : keys) cl::ml.strings.erase(key);
    }
    scoped_texts(const scoped_texts&) = delete;
    scoped_texts& operator=(const scoped_texts&) = delete;

    void set(const char* name, const char16_t* text)
    {
        const std::u16string key(name, name + std::char_traits<char>::length(name));
        cl::ml.strings[key].text = text ? std::u16string(text) : key;
        keys.push_back(key);
    }
};
