// Included by one file of each test program that opens the real sound system (PortAudio through
// ALSA). Under AddressSanitizer that program records whole stacks (the slow unwinder) for every
// allocation: the leaks of the sound system's plugins, which lsan.supp matches by the frame that
// loaded them, only show that frame on a whole stack. ASAN_OPTIONS still overrides it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
