#include "audio/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pel {

namespace {

// Mid-range real time: above every time-shared thread and the usual desktop audio
// threads, below the kernel's interrupt threads (50), which the sound card needs.
constexpr int kFifoPriority = 40;

bool set_fifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

ThreadPriority raise_thread_priority() {
  const int wanted = std::min(kFifoPriority, sched_get_priority_max(SCHED_FIFO));
  if (set_fifo(wanted)) return ThreadPriority::kRealTime;
  // Unprivileged users may be granted a lower real-time ceiling.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 && limit.rlim_cur != RLIM_INFINITY &&
      set_fifo(std::min<int>(wanted, static_cast<int>(limit.rlim_cur)))) {
    return ThreadPriority::kRealTime;
  }
  // The nice value is per thread on Linux; RLIMIT_NICE allows down to 20 - limit.
  const pid_t tid = gettid();
  const int current = getpriority(PRIO_PROCESS, tid);
  int lowest = -20;
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    lowest = std::max(lowest, 20 - static_cast<int>(limit.rlim_cur));
  }
  if (lowest < current && setpriority(PRIO_PROCESS, tid, -20) == 0) return ThreadPriority::kRaised;
  if (lowest < current && setpriority(PRIO_PROCESS, tid, lowest) == 0) return ThreadPriority::kRaised;
  return ThreadPriority::kNormal;
}

ThreadScheduling current_thread_scheduling() {
  ThreadScheduling s{SCHED_OTHER, 0, 0};
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &s.policy, &param) == 0) s.priority = param.sched_priority;
  s.nice = getpriority(PRIO_PROCESS, gettid());
  return s;
}

void restore_thread_scheduling(const ThreadScheduling& scheduling) {
  sched_param param{};
  param.sched_priority = scheduling.priority;
  pthread_setschedparam(pthread_self(), scheduling.policy, &param);
  setpriority(PRIO_PROCESS, gettid(), scheduling.nice);
}

}  // namespace pel
