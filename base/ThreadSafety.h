// Lock annotations that clang's -Wthread-safety checks at compile time (the VZ_THREAD_SAFETY
// build); other compilers see nothing.
//
// VZ_GUARDED_BY(m) on a member or variable: read and written only with m held.
// VZ_PT_GUARDED_BY(m): the pointer may change freely, what it points to only with m held.
// VZ_REQUIRES(m) on a function: its callers hold m. VZ_EXCLUDES(m): its callers must not, as
// it takes m itself. VZ_ACQUIRE/VZ_RELEASE mark functions that take or give back a lock,
// VZ_RETURN_CAPABILITY one that hands out a reference to it.
#pragma once

#if defined(__clang__)
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define VZ_CAPABILITY(x) VZ_THREAD_ANNOTATION(capability(x))
#define VZ_SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define VZ_GUARDED_BY(x) VZ_THREAD_ANNOTATION(guarded_by(x))
#define VZ_PT_GUARDED_BY(x) VZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define VZ_REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VZ_TRY_ACQUIRE(...) VZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VZ_ASSERT_CAPABILITY(x) VZ_THREAD_ANNOTATION(assert_capability(x))
#define VZ_RETURN_CAPABILITY(x) VZ_THREAD_ANNOTATION(lock_returned(x))
#define VZ_NO_THREAD_SAFETY_ANALYSIS VZ_THREAD_ANNOTATION(no_thread_safety_analysis)
