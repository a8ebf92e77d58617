// Lock facts the compiler can check: clang's -Wthread-safety reads these attributes (a field that
// only a given mutex may guard, a function that needs one held); other compilers ignore them.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) ORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow (a lock handed to a callee that
// may give it up and take it back); each says why.
#define NO_THREAD_SAFETY_ANALYSIS ORVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvik {

// std::mutex with the annotations, so that fields can name it in GUARDED_BY. Usable with
// std::lock_guard and std::unique_lock like std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// A scoped hold of a Mutex that the analysis understands.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace orvik
