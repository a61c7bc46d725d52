// Clang's thread-safety annotations: which lock guards a field, which lock a
// function needs or takes, and which objects are locks. Clang builds with
// -Wthread-safety check them at compile time (clang builds of the product
// libraries do, see cmake/QvFolders.cmake); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
// A guard that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(lock) QV_THREAD_ANNOTATION(guarded_by(lock))
// A lock taken only after these (the lock order).
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A pointer whose pointee is used only with the lock held.
#define PT_GUARDED_BY(lock) QV_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller must hold the locks.
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, releases or tries to take the locks.
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the calling thread holds the lock.
#define ASSERT_CAPABILITY(lock) QV_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) QV_THREAD_ANNOTATION(lock_returned(lock))
// The analysis does not look into this function.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
