// A reader-writer lock that lets a waiting writer in before readers that
// come after it. The standard one on this platform prefers readers: under a
// steady stream of searches a writer (a folder diff) could wait for as long
// as the searches go on. Here a writer waits only for the searches already
// running, and new ones wait for that write.
//
// Not recursive on the read side: a thread that holds it shared and asks
// again while a writer waits would wait for itself.
#pragma once

#include <pthread.h>

namespace util {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace util
