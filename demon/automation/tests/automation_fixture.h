// automation_fixture.h: the configuration object registered as the start-up
// registers it, on a test machine root with a control device of the test,
// and late-bound calls on it by member name.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "demon/automation/config_object.h"
#include "demon/main/driver_link.h"
#include "demon/main/tests/tray_fixture.h"

namespace automation_test {

// Owns the variant of one call and clears it on destruction, so a test can drop a result without
// freeing its string or releasing its object.
struct call_result {
    // Starts as a failure, so that a result no call has filled in cannot pass for S_OK.
    com::hresult h = com::e_fail;
    com::variant value;
    std::u16string text() const { return com::variant_text(value); }

    call_result() = default;
    // The variant is taken over bit by bit, and the source is then emptied; otherwise both
    // destructors would clear the same string or reference. Declaring this constructor also rules
    // out assignment, so a result can only be initialised.
    call_result(call_result&& other) : h(other.h), value(other.value) { other.value = com::variant{}; }
    call_result(const call_result&) = delete;
    ~call_result() { com::variant_clear(&value); }
};

// The constructor readies the control device, opens the driver link, registers the class and takes
// one reference to the configuration object, in that order. The destructor undoes the last two.
struct automation : tray_test::tray_fixture {
    drvcall_test::fake_control_device device;
    // Guards cons_reply, which the device's callback reads while a test may be replacing it.
    std::mutex lock;
    std::u16string cons_reply;
    com::idispatch* object = nullptr;

    automation()
    {
        // Set before the driver link opens, so no command can meet a device without an answer. The
        // connection listing gets cons_reply; other commands are echoed, so "ports" gives "reply
        // to ports".
        device.on_text = [this](std::u16string_view command) {
            std::lock_guard<std::mutex> g(lock);
            return drvcall_test::text_answer(command == u"@cons -show:g7c -cpsr -raw" ? cons_reply
                                                                                       : u"reply to " + std::u16string(command));
        };
        demon::tray_driver().open(demon::tray_device_name);
        demon::register_config_object();
        void* made = nullptr;
        EXPECT_EQ(demon::config_class_object().create_instance(nullptr, com::iid_idispatch, &made), com::s_ok);
        object = static_cast<com::idispatch*>(made);
    }
    ~automation() override
    {
        // The reference goes before the class is revoked. A test that has released the object
        // itself must set the pointer to null, or it would be released twice here.
        if (object) object->release();
        demon::revoke_config_object();
    }

    // Calls the member by name with the arguments in declaration order, on
    // the configuration object or on another object it handed out.
    call_result call(const std::u16string& name, uint16_t flags, std::vector<com::variant> args = {},
                     com::idispatch* target = nullptr)
    {
        // A failed name lookup is returned as the result, and invoke is then not reached.
        if (!target) target = object;
        call_result r;
        int32_t id = 0;
        std::u16string n = name;
        char16_t* names[] = {n.data()};
        r.h = target->get_ids_of_names(com::iid_null, names, 1, 0x409, &id);
        if (com::failed(r.h)) return r;
        r.h = call_id(id, flags, std::move(args), r.value, target);
        return r;
    }
    com::hresult call_id(int32_t id, uint16_t flags, std::vector<com::variant> args, com::variant& value,
                         com::idispatch* target = nullptr)
    {
        if (!target) target = object;
        // IDispatch expects the arguments last to first. A put of param with foo and bar is sent
        // as bar, foo, which puts the new value at index 0, where the one named argument belongs.
        std::vector<com::variant> reversed(args.rbegin(), args.rend());
        int32_t put = com::dispid_propertyput;
        const bool is_put = flags == com::dispatch_propertyput;
        com::disp_params p{reversed.data(), is_put ? &put : nullptr, uint32_t(reversed.size()), is_put ? 1u : 0u};
        const com::hresult h =
            target->invoke(id, com::iid_null, 0x409, flags, &p, is_put ? nullptr : &value, nullptr, nullptr);
        // The reversed copies share their strings with args, so clearing them here frees each
        // string once. Callers must not clear or reuse the arguments.
        for (com::variant& v : reversed)
            com::variant_clear(&v);
        return h;
    }
    // A dispatch object handed out by a property of the configuration
    // object, with its reference.
    com::idispatch* handed_out(const std::u16string& name)
    {
        call_result r = get(name);
        EXPECT_EQ(r.h, com::s_ok);
        EXPECT_EQ(r.value.vt, com::vt_dispatch);
        if (r.value.vt != com::vt_dispatch) return nullptr;
        auto* d = static_cast<com::idispatch*>(static_cast<void*>(r.value.punk_val));
        // Emptying the result keeps its destructor from releasing the object, so the reference
        // passes to the caller.
        r.value = com::variant{};
        return d;
    }
    call_result get(const std::u16string& name, std::vector<com::variant> args = {})
    {
        return call(name, com::dispatch_propertyget, std::move(args));
    }
    com::hresult put(const std::u16string& name, std::vector<com::variant> args)
    {
        return call(name, com::dispatch_propertyput, std::move(args)).h;
    }
    call_result method(const std::u16string& name, std::vector<com::variant> args = {})
    {
        return call(name, com::dispatch_method, std::move(args));
    }
    static com::variant text(std::u16string_view t) { return com::variant_of_text(t); }
    static com::variant number(int32_t n)
    {
        com::variant v;
        v.vt = com::vt_i4;
        v.l_val = n;
        return v;
    }
    static com::variant truth(bool b)
    {
        com::variant v;
        v.vt = com::vt_bool;
        // A true VARIANT_BOOL is -1, all bits set, and not 1.
        v.bool_val = b ? -1 : 0;
        return v;
    }
    // The local web server's port in global.ini.
    static void web_port(uint16_t port)
    {
        // Decimal digits are ASCII, so widening each char gives the UTF-16 text: 8080 becomes
        // u"8080".
        std::u16string text;
        for (char c : std::to_string(port)) text += char16_t(c);
        demon::tray().global_ini.put_string(u"All", u"server_port", text, false);
    }
    // The text commands the driver received.
    std::vector<std::u16string> commands() { return device.commands(); }
};

}  // namespace automation_test
