// os_info_text.cpp: the system report of the "ver" command.
#include "driver/control/os_info_text.h"

#include "common/format/format.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_info.h"
#include "common/sysinfo/os_names.h"
#include "common/time/packed_time.h"

// Builds the report from the collected system and processor records, with the time read at the
// call, then appends the texts other code put in the information map.
std::u16string os_info_text()
{
    const cl::os_info& os = cl::os_record();
    const cl::cpuid_info& cpu = cl::cpuid_record();
    const std::string short_name = cl::cpu_model_short_name(cpu.vendor_code, cpu.signature());
    const std::string long_name = cl::cpu_model_name(cpu.vendor_code, cpu.signature());
    // The long model name appears only when it adds something to the short one; it carries its own
    // leading space, as the format puts none between the two.
    const std::string long_text = !long_name.empty() && long_name != short_name ? " (" + long_name + ")" : "";
    std::string now, offset;
    cl::time_now_text(now);
    cl::utc_offset_text(offset);
    std::u16string text = cl::format(u"OS: %s\nOS build is %? (%?)\nCPU: %?, ID %? (%?, %?%?)\nTime now: %? (%?)\n",
                                     os.description, cl::os_name(os.build), os.build_lab, cpu.brand_text,
                                     cl::cpu_signature_text(cpu), cl::cpu_family_model_text(cpu), short_name,
                                     long_text, now, offset);
    // Keys are not printed and nothing is put between values, so each text must bring its own line
    // end.
    for (const auto& [key, value] : cl::system_info_all())
        text += value;
    return text;
}
