// Tiny shared libraries for the library-loading tests: each says where it
// was built to lie, and one depends on a library that is not to be found.
#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FIXTURE_NEEDS_GONE
EXPORT int goneValue();
EXPORT int needsGone() { return goneValue(); }
#elif defined(FIXTURE_GONE)
EXPORT int goneValue() { return 7; }
#else
EXPORT const char* probeOrigin() { return FIXTURE_ORIGIN; }
#endif
