// ml_fixture.h: a fresh machine root per test with language files written
// on the host side, an engine of the test's own, and the text that the
// error (0) and trace (1) lists received.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/lang/ml.h"
#include "common/text/convert.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"

struct ml_fixture : ::testing::Test {
    machine::test_root root;
    std::string errors, messages;
    cl::string_trace error_sink{&errors};
    cl::string_trace message_sink{&messages};
    cl::ML engine;

    ml_fixture()
    {
        cl::tracer_add(&cl::error_tracer, &error_sink);
        cl::tracer_add(&cl::msg_tracer, &message_sink);
    }
    ~ml_fixture() override
    {
        cl::tracer_remove(&cl::error_tracer, &error_sink);
        cl::tracer_remove(&cl::msg_tracer, &message_sink);
    }

    // "C:\name" on the host, its folders made.
    std::filesystem::path host(const std::string& name)
    {
        std::filesystem::path p = root.path() / "c";
        std::string part;
        for (char c : name) {
            if (c == '\\') {
                p /= part;
                part.clear();
            } else {
                part += c;
            }
        }
        std::filesystem::create_directories(p);
        return p / part;
    }
    void put(const std::string& name, const std::string& bytes)
    {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    static std::u16string win(const std::string& name) { return u"C:\\" + w(name); }
    static std::u16string w(const std::string& utf8) { return cl::to_wide(cl::cp_utf8, utf8); }
    static std::string n(const std::u16string& text) { return cl::to_multibyte(cl::cp_utf8, text); }

    // Writes the file as UTF-8 with its mark and loads it with the wanted ids.
    bool load(const std::string& content, const std::vector<uint16_t>& wanted = {0x0409},
              cl::ml_protected_ids protected_ids = nullptr, bool raw = false)
    {
        put("lang.txt", "\xEF\xBB\xBF" + content);
        return engine.load(win("lang.txt"), wanted, languages, false, protected_ids, raw);
    }
    // The stored text (not expanded), or "<none>".
    std::string text(const std::string& id)
    {
        auto it = engine.strings.find(w(id));
        return it == engine.strings.end() ? "<none>" : n(it->second.text);
    }
    cl::ml_language_list languages;
};
