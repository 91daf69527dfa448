// ThreadSanitizer defaults for the renderer's tests: the render thread is never joined by design.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0:halt_on_error=1"; }
