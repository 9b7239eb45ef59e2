// crash_handler.cpp: the crash module's set-up, the unhandled-exception
// filter with its two dumps, report values, dialog and upload, and the
// small dump's callback. The filter's way to the dumps allocates no memory
// and takes no lock: a crash inside the allocator still leaves its dumps.
#include "common/crash/crash_handler.h"

#include <algorithm>
#include <iterator>

#include <unistd.h>

#include "common/crash/known_crash.h"
#include "common/crash/maker_hosts.h"
#include "common/crash/report_params.h"
#include "common/crash/update_check.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/sysinfo/os_info.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sysinfo/system_sources.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

constexpr uint32_t maxi_dump_type = 0x79B63;
constexpr uint32_t mini_dump_type = 0x59121;
constexpr uint32_t invalid_argument_error = 0x80070057;
constexpr uint32_t max_path = 260;

struct code_name {
    uint32_t code;
    const char16_t* name;
};

constexpr code_name code_names[] = {
    {0x40010005, u"DEBUG_CONTROL_C"},        {0x80000001, u"GUARD_PAGE_VIOLATION"},
    {0x80000002, u"DATATYPE_MISALIGNMENT"},  {0x80000003, u"BREAKPOINT"},
    {0x80000004, u"SINGLE_STEP"},            {0xC0000005, u"ACCESS_VIOLATION"},
    {0xC0000006, u"IN_PAGE_ERROR"},          {0xC0000008, u"INVALID_HANDLE"},
    {0xC000001D, u"ILLEGAL_INSTRUCTION"},    {0xC0000025, u"NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, u"INVALID_DISPOSITION"},    {0xC000008C, u"ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, u"FLOAT_DENORMAL_OPERAND"}, {0xC000008E, u"FLOAT_DIVIDE_BY_ZERO"},
    {0xC000008F, u"FLOAT_INEXACT_RESULT"},   {0xC0000090, u"FLOAT_INVALID_OPERATION"},
    {0xC0000091, u"FLOAT_OVERFLOW"},         {0xC0000092, u"FLOAT_STACK_CHECK"},
    {0xC0000093, u"FLOAT_UNDERFLOW"},        {0xC0000094, u"INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095, u"INTEGER_OVERFLOW"},       {0xC0000096, u"PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, u"STACK_OVERFLOW"},         {0xC0000194, u"POSSIBLE_DEADLOCK"},
};

std::u16string with_backslash(std::u16string folder)
{
    if (folder.empty() || folder.back() != u'\\')
        folder += u'\\';
    return folder;
}

// Seconds the heap gets to answer after the dumps (a lock that another
// thread holds is let go in far less; one the crashed thread holds never
// is), and the rest of the filter (classification, update check, upload)
// outside a dialog.
constexpr uint32_t heap_answer_seconds = 3;
constexpr uint32_t report_seconds = 300;

// A module as the small dump's callback saw it on the filter's way to the
// dump, in space reserved with the program.
struct seen_module {
    char16_t path[win::fixed_module_path_units];
    size_t name_at;    // where the file name begins in path
    uint64_t version;  // as crash_module::version
};
constexpr size_t max_seen_modules = 1024;
struct seen_modules {
    seen_module modules[max_seen_modules];
    size_t count;
    bool fault_found;
    size_t fault_index;
    uint64_t fault_offset;
    uint32_t fault_version_ms, fault_version_ls;
};
seen_modules seen;

// Where the file name of a module path begins: after its last backslash.
size_t name_start(std::u16string_view path)
{
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string_view::npos ? 0 : slash + 1;
}

// Only the program's own modules keep their data segments in the small
// dump. Allocates nothing: the name is lowered into a buffer of its own.
void keep_own_data_only(std::u16string_view name, win::minidump_callback_output* output)
{
    if (name.empty() || !output)
        return;
    char16_t lower[win::fixed_module_path_units];
    const size_t n = std::min(name.size(), std::size(lower));
    for (size_t i = 0; i < n; ++i)   // as to_lower_w lowers: A to Z only
        lower[i] = name[i] >= u'A' && name[i] <= u'Z' ? char16_t(name[i] + (u'a' - u'A')) : name[i];
    if (!crash().own_modules.count(std::u16string_view(lower, n)))
        output->module_write_flags &= ~win::module_write_data_seg;
}

uint64_t file_version(const win::minidump_module_callback& m)
{
    return (uint64_t(m.version_info.file_version_ms) << 32) | m.version_info.file_version_ls;
}

// The faulting module and its report values.
void report_fault(std::u16string_view name, uint64_t offset, uint32_t ms, uint32_t ls)
{
    crash().fault_module = name;
    crash().fault_offset = offset;
    report_param_set("exmod", name);
    report_param_set("exrva", format(u"0x%x", uint32_t(offset)));
    report_param_set("exmov", format(u"%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF));
}

// The answers of both callbacks but for modules, which `on_module` gives.
template <class module_answer>
int32_t answer_callback(const win::minidump_callback_input* input, win::minidump_callback_output* output,
                        module_answer on_module)
{
    if (!input)
        return 1;
    crash_state& c = crash();
    switch (input->callback_type) {
    case win::module_callback:
        return on_module();
    case win::memory_callback:
        if (!output || c.range_cursor == c.dump_ranges.end())
            return 0;
        output->memory.memory_base = c.range_cursor->first;
        output->memory.memory_size = uint32_t(c.range_cursor->second);
        ++c.range_cursor;
        return 1;
    case win::cancel_callback:
    case win::read_memory_failure_callback:
        if (output)
            output->status = 0;
        return 1;
    case win::write_kernel_minidump_callback:
    case win::remove_memory_callback:
    case win::include_vm_region_callback:
    case win::io_start_callback:
    case win::io_write_all_callback:
    case win::io_finish_callback:
    case win::secondary_flags_callback:
        return 0;
    default:
        return 1;
    }
}

void forget_seen_modules()
{
    seen.count = 0;
    seen.fault_found = false;
}

// After the dumps: the modules and the fault that crash_minidump_callback
// kept go to module_list and the report values, as minidump_callback puts
// them there.
void take_seen_modules()
{
    crash_state& c = crash();
    for (size_t i = 0; i < seen.count; ++i) {
        const std::u16string_view path(seen.modules[i].path);
        crash_module record;
        record.folder = path.substr(0, seen.modules[i].name_at);
        record.name = path.substr(seen.modules[i].name_at);
        record.version = seen.modules[i].version;
        c.module_list.push_back(std::move(record));
    }
    if (seen.fault_found) {
        const seen_module& m = seen.modules[seen.fault_index];
        report_fault(std::u16string_view(m.path).substr(m.name_at), seen.fault_offset, seen.fault_version_ms,
                     seen.fault_version_ls);
    }
    forget_seen_modules();
}

// Writes one dump into a prepared file, allocating nothing.
bool write_dump_file(const win::crash_dump_file& file, uint32_t type,
                     const win::minidump_exception_information& exception_info,
                     const win::minidump_callback_information* callback_info)
{
    const int fd = file.create();
    const bool written = win::mini_dump_write_dump_fd(fd, type, &exception_info, callback_info);
    if (fd >= 0) {
        const uint32_t error = win::get_last_error();
        ::close(fd);
        win::set_last_error(error);
    }
    return written;
}

// Step 8's fallback: the module holding the exception address, found by
// walking the process's modules.
void fault_module_from_snapshot(uint64_t address)
{
    for (const win::module_entry& m : win::module_snapshot()) {
        if (address < m.base || address >= m.base + m.size)
            continue;
        std::u16string folder, name;
        split_path(m.path, folder, name);
        crash().fault_module = name;
        crash().fault_offset = uint32_t(address - m.base);
        report_param_set("exmod", name);
        report_param_set("exrva", format(u"0x%x", uint32_t(crash().fault_offset)));
        return;
    }
}

}  // namespace

crash_state& crash()
{
    static crash_state state;
    return state;
}

crash_texts::crash_texts()
    : new_release(std::u16string(u"There is a new version available. Please download and install the latest version "
                                 u"from ") +
                  maker_web_site + u"."),
      new_beta(std::u16string(u"There is a new beta version available. Please download and install the latest beta "
                              u"version from ") +
               maker_beta_page + u".")
{
}

crash_texts& crash_dialog_texts()
{
    static crash_texts texts;
    return texts;
}

void install_crash_handler(std::u16string_view name, int32_t mode)
{
    crash_state& c = crash();
    c.dump_name = name;
    c.upload_mode = mode;
    c.dump_folder = program_data_dir(c.dump_name);
    c.maxi_dump_path = with_backslash(c.dump_folder) + u"maxidump.dmp";
    c.maxi_dump_file.prepare(c.maxi_dump_path);
    c.mini_dump_file.prepare(with_backslash(c.dump_folder) + u"minidump.dmp");
    // The crashing thread's id is read by the filter; this thread's record
    // is made now, while allocating is still safe.
    win::get_current_thread_id();
    char16_t buffer[max_path] = {};
    if (win::get_module_file_name_w(nullptr, buffer, max_path) != 0) {
        std::u16string folder, file;
        split_path(buffer, folder, file);
        c.own_modules.insert(to_lower_w(file));
    }
    win::set_unhandled_exception_filter(crash_exception_filter);
}

void set_crash_callback(crash_callback_fn function, void* data)
{
    crash().crash_callback = function;
    crash().crash_callback_data = data;
}

void set_crash_message_box(bool on) { crash().message_box = on; }

void crash_ignore_rpcrt4() { crash().ignore_rpcrt4 = true; }

void dump_range_add_addr(uint64_t start, int32_t size)
{
    if (start == 0 || size <= 0)
        return;
    crash().dump_ranges[start] = size;
}

void dump_range_add(const void* start, int32_t size) { dump_range_add_addr(uint64_t(uintptr_t(start)), size); }

std::u16string exception_code_name(uint32_t code)
{
    for (const code_name& entry : code_names)
        if (entry.code == code)
            return entry.name;
    return format(u"0x%08x", code);
}

std::u16string crash_upload_url()
{
    std::u16string url = u"https://" + maker_host_names().web_service + crash_upload_path;
    const std::u16string query = report_params_query();
    if (!query.empty())
        url += u"?" + query;
    return url;
}

int32_t minidump_callback(void* param, const win::minidump_callback_input* input,
                          win::minidump_callback_output* output)
{
    return answer_callback(input, output, [&] {
        const win::minidump_module_callback& m = input->module;
        const auto address = uint64_t(uintptr_t(param));
        if (address == 0 || !m.full_path || !*m.full_path)
            return 1;
        const std::u16string_view path(m.full_path);
        const size_t at = name_start(path);
        crash_module record;
        record.folder = path.substr(0, at);
        record.name = path.substr(at);
        record.version = file_version(m);
        crash().module_list.push_back(record);
        keep_own_data_only(record.name, output);
        if (address >= m.base_of_image && address < m.base_of_image + m.size_of_image)
            report_fault(record.name, address - m.base_of_image, m.version_info.file_version_ms,
                         m.version_info.file_version_ls);
        return 1;
    });
}

int32_t crash_minidump_callback(void* param, const win::minidump_callback_input* input,
                                win::minidump_callback_output* output)
{
    return answer_callback(input, output, [&] {
        const win::minidump_module_callback& m = input->module;
        const auto address = uint64_t(uintptr_t(param));
        if (address == 0 || !m.full_path || !*m.full_path || seen.count == max_seen_modules)
            return 1;
        const std::u16string_view path(m.full_path);
        seen_module& record = seen.modules[seen.count];
        const size_t n = std::min(path.size(), std::size(record.path) - 1);
        std::copy_n(path.data(), n, record.path);
        record.path[n] = 0;
        record.name_at = name_start(std::u16string_view(record.path, n));
        record.version = file_version(m);
        keep_own_data_only(std::u16string_view(record.path + record.name_at, n - record.name_at), output);
        if (address >= m.base_of_image && address < m.base_of_image + m.size_of_image) {
            seen.fault_found = true;
            seen.fault_index = seen.count;
            seen.fault_offset = address - m.base_of_image;
            seen.fault_version_ms = m.version_info.file_version_ms;
            seen.fault_version_ls = m.version_info.file_version_ls;
        }
        ++seen.count;
        return 1;
    });
}

namespace {
void report_crash(const win::exception_record* record, bool written, uint32_t dump_error);
}  // namespace

int32_t crash_exception_filter(win::exception_pointers* pointers)
{
    crash_state& c = crash();
    if (c.dump_name.empty())
        return 1;
    if (c.crash_callback)
        c.crash_callback(c.crash_callback_data);

    // On the way to the dumps nothing allocates: the files were named at
    // install, and the writer and its callback use space reserved then.
    const win::exception_record* record = pointers ? pointers->exception_record : nullptr;
    win::minidump_exception_information exception_info;
    exception_info.thread_id = win::get_current_thread_id();
    exception_info.exception_pointers = pointers;
    exception_info.client_pointers = false;
    win::minidump_callback_information callback_info;
    callback_info.callback_routine = crash_minidump_callback;
    callback_info.callback_param = record ? record->exception_address : nullptr;

    write_dump_file(c.maxi_dump_file, maxi_dump_type, exception_info, nullptr);

    forget_seen_modules();
    c.range_cursor = c.dump_ranges.begin();
    bool written = write_dump_file(c.mini_dump_file, mini_dump_type, exception_info, &callback_info);
    for (uint32_t fallback : {win::minidump_with_process_thread_data, win::minidump_with_thread_info}) {
        if (written || win::get_last_error() != invalid_argument_error)
            break;
        forget_seen_modules();
        c.range_cursor = c.dump_ranges.begin();
        written = write_dump_file(c.mini_dump_file, fallback, exception_info, &callback_info);
    }
    const uint32_t dump_error = win::get_last_error();

    // The dumps are written. What follows allocates: a thread that crashed
    // inside the allocator holds its lock, and the watchdog then ends the
    // process instead of leaving it hanging.
    win::arm_crash_watchdog(heap_answer_seconds);
    win::probe_heap();
    win::arm_crash_watchdog(report_seconds);
    report_crash(record, written, dump_error);
    win::arm_crash_watchdog(0);
    return 1;
}

namespace {

// Steps 5 to 16 of the filter, after the dumps: the report values, the
// classification, the dialog and the upload.
void report_crash(const win::exception_record* record, bool written, uint32_t dump_error)
{
    crash_state& c = crash();
    if (record) {
        report_param_set("ex", exception_code_name(record->exception_code));
        report_param_set("exadr", format(u"%?", record->exception_address));
        report_param_set("extype", record->exception_flags ? u"NONCONTINUABLE" : u"CONTINUABLE");
    }
    os_info os;
    os_info_init(os);
    if (os.tablet)
        report_param_set("pc", u"TABLET");
    take_seen_modules();
    if (!written) {
        report_param_set("mdwerr", format(u"0x%08x", dump_error));
        if (record)
            fault_module_from_snapshot(uint64_t(uintptr_t(record->exception_address)));
    }

    if (c.ignore_rpcrt4 && to_lower_w(c.fault_module) == u"rpcrt4.dll")
        return;

    bool upload_allowed = true;
    std::u16string hint;
    classify_known_crash(upload_allowed, hint);

    const crash_texts& texts = crash_dialog_texts();
    std::u16string message = texts.unhandled + u"\n\n";
    int32_t kind = 0;
    if (check_for_update(kind)) {
        message += (kind == 0 ? texts.new_release : texts.new_beta) + u"\n\n";
        upload_allowed = false;
    }
    message += hint.empty() ? texts.terminates + u"\n" : hint;

    if (c.upload_mode == 2 && upload_allowed) {
        if (!c.message_box)
            return;
        message += u"\n" + texts.send_question;
        // The user takes the time the dialog needs.
        win::arm_crash_watchdog(0);
        const int answer =
            win::message_box_w(nullptr, message.c_str(), crash_box_title, win::mb_yesno | win::mb_iconerror);
        win::arm_crash_watchdog(report_seconds);
        if (answer != win::idyes)
            return;
    } else {
        if (c.message_box) {
            win::arm_crash_watchdog(0);
            win::message_box_w(nullptr, message.c_str(), crash_box_title, win::mb_ok | win::mb_iconerror);
            win::arm_crash_watchdog(report_seconds);
        }
        if (c.upload_mode == 0 || !upload_allowed)
            return;
    }
    // The dump holds the trace buffers and the process's data: it goes to
    // the web service over HTTPS only.
    http_post_octets(with_backslash(c.dump_folder) + u"minidump.dmp", crash_upload_url());
}

}  // namespace
}  // namespace cl
