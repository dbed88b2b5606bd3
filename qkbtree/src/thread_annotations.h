// Clang's thread-safety attributes, under names that say what each states:
// which lock guards a member, which locks a function needs held or takes.
// Clang checks them at compile time with -Wthread-safety (the clang stage
// of run-tests builds with it as an error); under any other compiler they
// are empty.
//
// A lock class is a CAPABILITY whose lock and unlock are ACQUIRE and
// RELEASE; a guard that takes a lock for its own lifetime is a
// SCOPED_CAPABILITY (mutex.h has both). std::mutex and std::lock_guard
// carry no attributes in libstdc++, so code whose members are GUARDED_BY a
// lock uses those of mutex.h instead.
#ifndef QKBTREE_SRC_THREAD_ANNOTATIONS_H
#define QKBTREE_SRC_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QKBT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QKBT_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks; name says what kind ("mutex").
#define CAPABILITY(name) QKBT_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QKBT_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with lock held.
#define GUARDED_BY(lock) QKBT_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only with lock held.
#define PT_GUARDED_BY(lock) QKBT_THREAD_ANNOTATION(pt_guarded_by(lock))

// A function called with the locks held (exclusively, or shared at least).
#define REQUIRES(...) QKBT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QKBT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function called without the locks held (it takes them itself).
#define EXCLUDES(...) QKBT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the locks (with no argument: the object itself) and
// returns holding them, exclusively or shared.
#define ACQUIRE(...) QKBT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QKBT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that gives the locks back, held exclusively or shared.
#define RELEASE(...) QKBT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QKBT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that tries to take the locks; the first argument is the return
// value that means it did.
#define TRY_ACQUIRE(...) QKBT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QKBT_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A function that returns the lock which guards what it gives access to.
#define RETURN_CAPABILITY(lock) QKBT_THREAD_ANNOTATION(lock_returned(lock))
// A function that checks at run time that the lock is held.
#define ASSERT_CAPABILITY(lock) QKBT_THREAD_ANNOTATION(assert_capability(lock))

// A function whose locking the analysis cannot follow (a lock handed between
// objects, a wait that lets go of a lock and takes it back); its comment says
// why it is right.
#define NO_THREAD_SAFETY_ANALYSIS QKBT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QKBTREE_SRC_THREAD_ANNOTATIONS_H
