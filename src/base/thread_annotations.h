// Clang's thread-safety attributes, so `-Wthread-safety` can check that a function
// named ...Locked is only called with its lock held. Other compilers see nothing.
// The lock check (scripts/lockcheck.py) is the build that reads them.
#pragma once

#if defined(__clang__)
#define ZAR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZAR_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) ZAR_THREAD_ATTRIBUTE(capability(name))
// A type that holds a lock for its lifetime (a guard).
#define SCOPED_CAPABILITY ZAR_THREAD_ATTRIBUTE(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) ZAR_THREAD_ATTRIBUTE(guarded_by(x))
// The caller holds these locks.
#define REQUIRES(...) ZAR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold these locks (the function takes them).
#define EXCLUDES(...) ZAR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes, or lets go of, these locks (none named: the object itself).
#define ACQUIRE(...) ZAR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZAR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) ZAR_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function returns (a reference to) this lock: callers that lock what it returns
// hold x.
#define RETURN_CAPABILITY(x) ZAR_THREAD_ATTRIBUTE(lock_returned(x))
// The check does not look inside this function (one that lets go of a lock it was
// handed and takes it again, which the check cannot follow).
#define NO_THREAD_SAFETY_ANALYSIS ZAR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
