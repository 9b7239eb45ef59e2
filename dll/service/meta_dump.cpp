// meta_dump.cpp: the metadata dump upload.
#include "dll/service/meta_dump.h"

#include <utility>

#include "common/file/file_hnd.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/http_client/http_request.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "common/time/packed_time.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"
#include "dll/service/web_service.h"

namespace velkond {

namespace {

// The timer job meta_dump_upload reads the dump, cuts it to the size noted in global.ini and
// passes it to post_multipart, which has multipart_body wrap it and sends the request. Local state
// changes only after the server took the form: the file goes first, then its settings, then the
// ini is written back. Between runs only the timer handle is kept here, so a failed run is
// repeated from the start.
constexpr char boundary_line[] = "------TumoSVFormBoundaryoJQrS7ipWk7e9EaD";
constexpr uint64_t max_dump_bytes = 0x8000000;
constexpr uint64_t check_period_ms = 900000;

cl::timer_handle upload_job{nullptr};

}  // namespace

std::string multipart_body(std::string_view address, std::string_view description, std::string_view file_name,
                           std::string_view content)
{
    std::string b;
    b.reserve(content.size() + 512);
    const std::pair<const char*, std::string_view> fields[] = {{"email", address}, {"desc", description}};
    for (const auto& [name, value] : fields) {
        // A part opens with two dashes plus the boundary named in post_multipart's Content-Type.
        // That name has four leading dashes, so this line has six; the two strings must be changed
        // together.
        b += boundary_line;
        b += "\r\nContent-Disposition: form-data; name=\"";
        b += name;
        b += "\"\r\n\r\n";
        b += value;
        b += "\r\n";
    }
    b += boundary_line;
    b += "\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"";
    b += file_name;
    b += "\"\r\nContent-Type: text/plain\r\n\r\n";
    b += content;
    b += "\r\n";
    b += boundary_line;
    b += "\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\nupload\r\n";
    // The two dashes after the last boundary close the form; without them a reader would expect
    // another part.
    b += boundary_line;
    b += "--\r\n";
    return b;
}

bool post_multipart(const std::u16string& url, std::string_view address, std::string_view description,
                    std::string_view file_name, std::string_view content)
{
    cl::http_request request;
    request.method = u"POST";
    request.headers["Content-Type"] = u"multipart/form-data; boundary=----TumoSVFormBoundaryoJQrS7ipWk7e9EaD";
    request.body = multipart_body(address, description, file_name, content);
    // The service's stop signal is the request's cancel, so that a long upload need not hold up a
    // shutdown.
    request.bounds.cancel = &globals().network_stop;
    const int32_t status = request.execute(url);
    // The cast sends negative results to the failure side: -1 becomes 4294967295, while 0 to 399
    // pass.
    if (uint32_t(status) < 400)
        return true;
    cl::trace_write_w(&cl::msg_tracer, request.log);
    return false;
}

std::string meta_dump_file_name()
{
    // The clock is read once, so the fields of the stamp belong to the same moment.
    cl::packed_time t;
    cl::system_time_packed(t, true);
    const std::string stamp = cl::format("%04?%02?%02?%02?%02?%02?", t.year(), t.month(), t.day(), t.hour(),
                                         t.minute(), t.second());
    return cl::format("%?_%08z.txt", stamp, cl::temp_name_number());
}

void meta_dump_upload()
{
    service_globals& g = globals();
    const std::u16string path = g.program_data_dir + u"meta_dump.txt";
    if (!cl::file_exists(path))
        return;
    cl::trace_write(&cl::msg_tracer, "reading meta_dump.txt\n");
    std::string data;
    if (!cl::read_file(path, data, max_dump_bytes))
        data.clear();
    std::u16string size_text;
    const uint32_t size = g.global_ini.get_string_fresh(u"all", u"meta_dump_size", size_text)
                              ? cl::str_to_uint(size_text, false)
                              : 0;
    // The setting can only shorten the data: of 1000 bytes read, a size of 600 sends 600 and a
    // size of 2000 sends all 1000. A missing setting counts as 0 and leaves an empty file part.
    if (size < data.size())
        data.resize(size);
    cl::trace_write(&cl::msg_tracer, "sending meta_dump.\n");
    const web_service_config& w = web_service();
    if (!post_multipart(u"https://" + w.upload_host + u"/scripts/upload_stream_stats.jss", w.upload_email,
                        "stream stat", meta_dump_file_name(), data))
        return;   // the dump and its settings stay for the next run
    cl::trace_format(&cl::msg_tracer, "meta_dump sent, %? bytes.\n", data.size());
    cl::delete_file_force(path);
    g.global_ini.delete_keys_with_prefix(u"all", u"meta_dump_");
    cl::mutex_auto guard(&g.global_ini.lock);
    g.global_ini.write_back(guard);
}

void arm_meta_dump_upload()
{
    cl::add_timer(&cl::slow_timer, &upload_job, meta_dump_upload, check_period_ms, 0, true);
}

void cancel_meta_dump_upload() { cl::cancel_timer(&upload_job, true); }

}  // namespace velkond
