// Scheduling for the threads that keep the sound device fed.
#pragma once

namespace pel {

enum class ThreadPriority { kRealTime, kRaised, kNormal };

// Raises the calling thread to first-in-first-out real-time scheduling where the
// system allows it, otherwise to the lowest nice value it may take.
ThreadPriority raise_thread_priority();

}  // namespace pel
