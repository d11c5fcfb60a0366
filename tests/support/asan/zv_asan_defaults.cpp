/* Linked into every test program of a sanitizer build. Pool threads of the tests run code
 * of module libraries opened at run time that have thread-local data (the dispatcher's
 * listener-map copy, for one). The sanitizer's bookkeeping of such blocks, taken from
 * __tls_get_addr, reads past them at the exit-time leak check on this glibc once the
 * library is closed, and the check crashes ("Tracer caught signal 11"). Without that
 * bookkeeping the check still scans every thread's static TLS and stack. Options given in
 * ASAN_OPTIONS still apply on top of these. Only the sanitizer reads this. */
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
