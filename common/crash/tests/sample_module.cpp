// sample_module.cpp: a small shared object that the crash tests load into
// the crashing program under a file name of their choosing.
extern "C" int crash_sample_module_value() { return 42; }
