// sample_module.cpp: a small shared object that the crash tests load into
// the crashing program under a file name of their choosing, with a function
// that faults inside it.
#include <cstdint>

extern "C" int crash_sample_module_value() { return 42; }

extern "C" void crash_sample_module_fault()
{
    static volatile uintptr_t bad_address = 0x20;
    *reinterpret_cast<volatile int*>(bad_address) = 1;
}
