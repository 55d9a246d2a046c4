// Clang's thread-safety attributes under short names: which lock guards a
// member, which a function needs held, takes or lets go. `make lint`
// compiles the product sources with clang -Wthread-safety, which checks
// every access against them; for any other compiler they are nothing.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), and one that holds a lock for its scope (MutexLock).
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// The function is called with the lock held, and returns with it held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called without the lock: it takes the lock itself.
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock, or lets it go.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function's body is beyond the analysis (a wait that lets the lock go
// and takes it again); its declaration still says what it needs.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
