// kez_main.h: kez's entry point: the operating-system check, the paths every
// mode uses, the option words and the choice of the one mode that runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// The driver's control device, as the console tool opens it.
inline constexpr std::u16string_view device_name = u"KORVALUNE$D";

// The modes in their order of precedence; the console tool runs when no
// other was selected.
enum class kez_mode : uint8_t {
    service,            // "-service": the Windows service "KorvaluneS"
    console_service,    // "-win32": the service core in the console
    tcpview,            // "-tcpview": the local connection table
    calib,              // "-calib": burst calibration
    calibfile,          // "-calibfile": file calibration
    install_driver,     // "-install_driver"
    uninstall_driver,   // "-uninstall_driver"
    console_tool,
};

struct kez_options {
    kez_mode mode = kez_mode::console_tool;
    bool mordat = false;                   // "-mordat", read by the service start
    std::u16string velkond_path;           // replaced as a whole by "-dllpath"
    std::vector<std::u16string> arguments; // every word that is no option word
};

// Reads the words after the program name (option words without regard to
// case, each a whole word). velkond_path is the default path of the library.
kez_options parse_kez_options(const std::vector<std::u16string>& words, std::u16string velkond_path);

// The program's own options and modes, and where the driver's commands are
// listed: what "kez --help" and "kez -?" print.
extern const char usage_text[];
// True for the words that ask for it: one of "--help", "-?", "/?", "-h".
bool asks_for_usage(const std::vector<std::u16string>& words);

// The program: argv[0] is the program, the rest its words. Returns the exit
// code.
int wmain(int argc, char16_t** argv);

}  // namespace kez
