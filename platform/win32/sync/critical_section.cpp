// critical_section.cpp: the critical section is header-only; this unit keeps
// the library's archive non-empty until the other families join it.
#include "platform/win32/sync/critical_section.h"
