// Scheduling for the threads that keep the sound device fed.
#pragma once

namespace pel {

enum class ThreadPriority { kRealTime, kRaised, kNormal };

// A thread's scheduling as it was, to be put back.
struct ThreadScheduling {
  int policy;
  int priority;
  int nice;
};

// Raises the calling thread to first-in-first-out real-time scheduling where the
// system allows it, otherwise to the lowest nice value it may take.
ThreadPriority raise_thread_priority();

ThreadScheduling current_thread_scheduling();
// Puts the calling thread back as it was; giving up a priority needs no privilege.
void restore_thread_scheduling(const ThreadScheduling& scheduling);

}  // namespace pel
