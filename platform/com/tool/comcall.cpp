// comcall.cpp: a command-line client of automation objects: creates an
// object of a local server by program id or class id and runs steps on it
// (property gets and puts, method calls by name or DISPID, interface and
// type-information queries, and a step into an object that a property
// hands out), one answer line per step.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/machine/text.h"

namespace {

// Turns a command line into calls on one automation object. The main function picks the interface,
// resolves the class, creates the object and then walks the remaining words as steps, sharing one
// index that each step moves past its own words. Gets, puts, calls and into go through
// invoke_step, which builds the variants, calls the object and prints the answer. An into step can
// replace the current object, so the order of steps decides which object the later ones reach. The
// exit code is 0 when all steps succeed, 1 when a step fails, and 2 for bad usage or a failed
// creation.
const char usage[] =
    "usage: comcall [--iid {GUID}] PROGID|{CLSID} STEP...\n"
    "steps: get NAME [ARG...] | put NAME [ARG...] VALUE | call NAME [ARG...]\n"
    "       into NAME [ARG...] | qi {GUID} | typeinfo INDEX | typeinfocount\n"
    "into gets a property like get; when it is an object, the later steps go to that object.\n"
    "NAME is a member name or #DISPID; ARG and VALUE are s:TEXT, i:NUMBER, b:true|false, e: (empty)\n"
    "or plain text. Each step prints its HRESULT in hex and, for gets and calls, its result as TYPE:TEXT.\n";

std::u16string wide(const char* text)
{
    std::u16string out;
    machine::to_utf16(text, out);
    return out;
}

std::string narrow(std::u16string_view text)
{
    std::string out;
    machine::to_utf8(text, out);
    return out;
}

// Builds the variant for one word from its prefix. The caller owns the result and must clear it,
// since text is held as an allocated string.
com::variant argument(const std::string& word)
{
    com::variant v;
    if (word.rfind("i:", 0) == 0) {
        v.vt = com::vt_i4;
        v.l_val = int32_t(std::strtol(word.c_str() + 2, nullptr, 10));
    } else if (word.rfind("b:", 0) == 0) {
        v.vt = com::vt_bool;
        // Automation's true is -1, all bits set, and not 1. Any word other than exactly "true"
        // gives false.
        v.bool_val = word.substr(2) == "true" ? -1 : 0;
    } else if (word == "e:") {
    } else {
        // The s: prefix lets text that looks like another form through: "s:i:5" sends the text
        // i:5, while "i:5" sends the number 5.
        v = com::variant_of_text(wide(word.rfind("s:", 0) == 0 ? word.c_str() + 2 : word.c_str()));
    }
    return v;
}

std::string value_text(const com::variant& v)
{
    switch (v.vt) {
    case com::vt_empty: return "empty:";
    case com::vt_null: return "null:";
    case com::vt_i2: return "i2:" + std::to_string(v.i_val);
    case com::vt_i4: return "i4:" + std::to_string(v.l_val);
    case com::vt_ui4: return "ui4:" + std::to_string(v.ul_val);
    case com::vt_i8: return "i8:" + std::to_string(v.ll_val);
    case com::vt_ui8: return "ui8:" + std::to_string(v.ull_val);
    case com::vt_bool: return v.bool_val ? "bool:true" : "bool:false";
    case com::vt_bstr: return "bstr:" + narrow(com::variant_text(v));
    case com::vt_dispatch: return v.punk_val ? "dispatch:object" : "dispatch:null";
    default: return "vt" + std::to_string(v.vt) + ":";
    }
}

// Failure codes are negative as signed numbers; the cast prints them as their eight hex digits.
void print_hresult(com::hresult h) { std::printf("0x%08X", uint32_t(h)); }

// The DISPID of a member: "#N" as given, else by name.
com::hresult member_id(com::idispatch* object, const std::string& name, int32_t& id)
{
    // A lone "#" is too short to carry a number and is looked up as a member name instead.
    if (name.size() > 1 && name[0] == '#') {
        id = int32_t(std::strtol(name.c_str() + 1, nullptr, 10));
        return com::s_ok;
    }
    std::u16string n = wide(name.c_str());
    // The look-up takes an array of writable strings, so it points into n, which must stay alive
    // until the call returns.
    char16_t* names[] = {n.data()};
    return object->get_ids_of_names(com::iid_null, names, 1, 0x409, &id);
}

// A get, put or call with the words after the name; false when it failed.
// With into, a dispatch object of the result is handed out with its
// reference.
bool invoke_step(com::idispatch* object, const std::string& kind, const std::vector<std::string>& words,
                 com::idispatch** into = nullptr)
{
    int32_t id = 0;
    com::hresult h = member_id(object, words[0], id);
    if (com::failed(h)) {
        print_hresult(h);
        std::printf("\n");
        return false;
    }
    // Arguments travel last first.
    std::vector<com::variant> args;
    // Walks from the last word down to index 1, leaving out the name at index 0. For the words
    // NAME, x, y it pushes y and then x, so a put's value, written last, lands at index 0.
    for (size_t i = words.size(); i-- > 1;)
        args.push_back(argument(words[i]));
    int32_t put_id = com::dispid_propertyput;
    com::disp_params params{args.data(), nullptr, uint32_t(args.size()), 0};
    uint16_t flags = com::dispatch_method;
    if (kind == "get" || kind == "into") flags = com::dispatch_propertyget;
    if (kind == "put") {
        flags = com::dispatch_propertyput;
        // params keeps only a pointer, so put_id has to live until invoke has returned.
        params.named_args = &put_id;
        params.named_count = 1;
    }
    com::variant result;
    com::excep_info excep;
    uint32_t arg_err = 0;
    // A put has no result, so it passes null; the other kinds get a variant to fill.
    h = object->invoke(id, com::iid_null, 0x409, flags, &params, kind == "put" ? nullptr : &result, &excep, &arg_err);
    print_hresult(h);
    if (kind != "put") std::printf(" %s", value_text(result).c_str());
    std::printf("\n");
    if (into && result.vt == com::vt_dispatch && result.punk_val) {
        *into = static_cast<com::idispatch*>(static_cast<void*>(result.punk_val));
        // The reference now belongs to the caller through into. Emptying the variant keeps the
        // clear below from releasing it.
        result = com::variant{};
    }
    com::variant_clear(&result);
    com::clear_excep_info(&excep);
    for (com::variant& a : args)
        com::variant_clear(&a);
    return com::succeeded(h);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-?" || words[0] == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    com::guid iid = com::iid_idispatch;
    size_t at = 0;
    if (words.size() >= 2 && words[0] == "--iid") {
        if (!com::guid_from_text(wide(words[1].c_str()), iid)) {
            std::fputs(usage, stderr);
            return 2;
        }
        // Steps over the option and its value so that the next word is the program or class id.
        at = 2;
    }
    if (at >= words.size()) {
        std::fputs(usage, stderr);
        return 2;
    }
    com::co_initialize_ex(nullptr, com::coinit_multithreaded);
    com::guid clsid;
    const std::u16string target = wide(words[at].c_str());
    // An opening brace marks a class id, which must then parse as a GUID; anything else is looked
    // up as a program id.
    com::hresult h = target.starts_with(u"{") ? (com::guid_from_text(target, clsid) ? com::s_ok : com::co_e_classstring)
                                              : com::clsid_from_prog_id(target.c_str(), clsid);
    void* made = nullptr;
    // Skipped when the id could not be resolved, so that the create line reports the look-up's own
    // error.
    if (com::succeeded(h)) h = com::co_create_instance(clsid, nullptr, com::clsctx_local_server, iid, &made);
    std::printf("create ");
    print_hresult(h);
    std::printf("\n");
    if (com::failed(h)) return 2;
    auto* object = static_cast<com::idispatch*>(made);
    bool all_ok = true;
    // The loop has no increment of its own: each branch advances i past the words it uses.
    for (size_t i = at + 1; i < words.size();) {
        const std::string& step = words[i++];
        // When qi is the last word it has no GUID to ask for, so it falls through to the usage
        // message at the end of the chain. The same holds for typeinfo and the member steps.
        if (step == "qi" && i < words.size()) {
            com::guid asked;
            void* other = nullptr;
            h = com::guid_from_text(wide(words[i++].c_str()), asked) ? object->query_interface(asked, &other)
                                                                     : com::e_invalidarg;
            print_hresult(h);
            std::printf(other ? " pointer\n" : " null\n");
            // Only the answer matters here, so the reference that the query handed out is given
            // back at once.
            if (other) static_cast<com::iunknown*>(other)->release();
        } else if (step == "typeinfo" && i < words.size()) {
            com::itype_info* info = nullptr;
            h = object->get_type_info(uint32_t(std::strtoul(words[i++].c_str(), nullptr, 10)), 0x409, &info);
            if (info) info->release();
            print_hresult(h);
            std::printf("\n");
        } else if (step == "typeinfocount") {
            uint32_t count = 0;
            h = object->get_type_info_count(&count);
            print_hresult(h);
            std::printf(" %u\n", count);
        } else if ((step == "get" || step == "put" || step == "call" || step == "into") && i < words.size()) {
            // The step's words run to the next step word.
            std::vector<std::string> step_words;
            // Step words end the argument list even where text was meant: "put NAME get" has no
            // value and starts a get step. Writing "s:get" passes the word as text.
            while (i < words.size() && words[i] != "get" && words[i] != "put" && words[i] != "call" &&
                   words[i] != "into" && words[i] != "qi" && words[i] != "typeinfo" && words[i] != "typeinfocount")
                step_words.push_back(words[i++]);
            if (step_words.empty()) {
                std::fputs(usage, stderr);
                object->release();
                return 2;
            }
            com::idispatch* inner = nullptr;
            if (!invoke_step(object, step, step_words, step == "into" ? &inner : nullptr)) all_ok = false;
            // The inner object carries its own reference, so the outer one can be released. If
            // into fails or yields no object, inner stays null and later steps keep using the
            // current object.
            if (inner) {
                object->release();
                object = inner;
            }
            // invoke_step has already printed and reported its outcome, while h still holds the
            // answer of an earlier call, so the check below is skipped.
            continue;
        } else {
            std::fputs(usage, stderr);
            object->release();
            return 2;
        }
        if (com::failed(h)) all_ok = false;
    }
    object->release();
    return all_ok ? 0 : 1;
}
