// Built into the ThreadSanitizer build only (the tsan preset), into every program through core.

// GLib, GIO and libsecret (the credential store's client) are built without ThreadSanitizer: their own
// locking (GMutex on futexes, atomics, the slice allocator's per-thread magazines) is invisible to it,
// so what it reports inside them is no race of ours. Read by the sanitizer at start-up; compiled in
// rather than named in TSAN_OPTIONS because the tests run their helper programs with a cleared
// environment.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libsecret-1.so.0\n";
}
