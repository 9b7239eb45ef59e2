// sample_library.cpp: a loadable library with one export, for the tests of
// run-time libraries.
extern "C" __attribute__((visibility("default"))) int sample_answer() { return 42; }
