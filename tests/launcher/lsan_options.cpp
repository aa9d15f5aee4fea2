// Leak checking of this test program ignores the leaks listed in lsan.supp
// (allocations that Qt's libraries keep for the life of the process).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options();

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" L350_LAUNCHER_LSAN_SUPPRESSIONS;
}
