#include "util/shared_mutex.h"

#include <cerrno>
#include <cstdlib>

namespace util {
namespace {

// A lock that cannot be taken leaves no sound way on.
void check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() { check(pthread_rwlock_wrlock(&rw_)); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void SharedMutex::unlock() { check(pthread_rwlock_unlock(&rw_)); }

void SharedMutex::lock_shared() {
  int rc;
  // EAGAIN: the count of readers is at its maximum; one will leave.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  check(rc);
}
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void SharedMutex::unlock_shared() { check(pthread_rwlock_unlock(&rw_)); }

}  // namespace util
