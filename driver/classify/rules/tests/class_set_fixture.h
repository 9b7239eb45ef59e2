// class_set_fixture.h: a port's two class sets over a settings.ini held in
// memory (or in the machine root's files), with the commands as the
// scheduler hands them to a set, and filters built in code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/classify/rules/tests/classify_fixture.h"
#include "driver/control/command_text.h"

namespace classify_test {

inline const std::u16string settings_path = u"C:\\ProgramData\\Korvalune\\settings.ini";

struct class_sets {
    machine::test_root root;
    nt::fake_clock clock;
    cl::passive_timer slow_timer{"slow"};
    ini_test::memory_storage disk;
    std::unique_ptr<cl::cached_ini> settings;
    stat_info info{};
    port_analysis analysis{nullptr};
    std::unique_ptr<limit_set> regular, limit;

    // in_memory: settings.ini lives in disk; otherwise in the root's files.
    explicit class_sets(const std::string& file = "", bool in_memory = true) : memory(in_memory)
    {
        info.is_routed = 1;
        if (!in_memory)
            std::filesystem::create_directories(root.path() / "c" / "ProgramData" / "Korvalune");
        if (!file.empty())
            disk.write(settings_path, file);
        start();
    }
    ~class_sets() { stop(); }

    // The driver's start: settings.ini bound, both sets made and loaded.
    void start()
    {
        settings = std::make_unique<cl::cached_ini>();
        if (memory)
            settings->storage = &disk;
        settings->timer = &slow_timer;
        // A file on disk is bound as the driver binds it (UTF-8); the store
        // in memory keeps text as text.
        settings->set_file(settings_path, !memory);
        const limit_set_port port{&info, &analysis, settings.get()};
        limit = std::make_unique<limit_set>();
        regular = std::make_unique<limit_set>();
        limit_set_create(*limit, port, 1, "limit", u"limit_classes", u"limit_filters");
        limit_set_create(*regular, port, 0, "regular", u"classes", u"filters");
    }
    // The driver's unload: the sets go, settings.ini is written back.
    void stop()
    {
        regular.reset();
        limit.reset();
        if (settings)
            settings->close();
        settings.reset();
        slow_timer.shutdown(0);
    }
    void restart()
    {
        stop();
        start();
    }

    // A command line as the scheduler's handler hands it on: first to the
    // regular set, then "limit ..." to the limit set.
    std::string command(const std::string& line)
    {
        reply r;
        const std::u16string text = wide(line);
        if (limit_command(*regular, text.c_str(), r.out()) == passed_on) {
            const char16_t* cur = text.c_str();
            if (command_word(cur) == u"limit")
                limit_command(*limit, cur, r.out());
        }
        return r.take();
    }
    // The write-back a few seconds after a change.
    std::string file_after_write_back()
    {
        clock.advance_ms(settings->write_delay + 100);
        slow_timer.shutdown(0);
        return memory ? disk.text(settings_path) : std::string();
    }
    std::string class_lines(limit_set& set)
    {
        std::string out;
        for (const traffic_class* c : set.classes)
            out += utf8(class_line(set, *c));
        return out;
    }

private:
    bool memory;
};

// A filter built in code, as the filter command will append one.
inline traffic_filter& add_filter(limit_set& set, const std::string& class_name, std::vector<std::unique_ptr<rule_base>> rules,
                                  const std::string& text)
{
    traffic_filter f;
    f.class_name = wide(class_name);
    f.cls = limit_set_find_class(set, f.class_name);
    f.text = wide(text);
    for (auto& r : rules)
        f.add(std::move(r));
    set.filters.push_back(f);
    limit_set_build_filter_lists(set);
    return set.filters.back();
}

template <typename... R>
std::vector<std::unique_ptr<rule_base>> rules(std::unique_ptr<R>... r)
{
    std::vector<std::unique_ptr<rule_base>> v;
    (v.push_back(std::move(r)), ...);
    return v;
}

}  // namespace classify_test
