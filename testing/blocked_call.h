// Which system call a thread or process is blocked in, read from /proc: a test waits for a step
// to be really stuck in its wait (a lock, a FIFO's opening, a sleep) before it sends what should
// end the wait, instead of sleeping and hoping.
//
//   testing::ChildStep reader([&] { return read_fifo(path); });
//   ASSERT_TRUE(testing::wait_until([&] { return testing::blocked_in(reader.pid(), SYS_openat); }));
//
//   const pid_t tid = ::gettid();   // a thread of this process
//   ... another thread: wait_until([&] { return testing::blocked_in(tid, SYS_flock); }) ...
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

namespace morvik::testing {

// Whether the thread or process `tid` (a process's own id names its main thread) is blocked in
// the system call `number` (SYS_flock, SYS_openat, ...). False while it runs, and once it is gone.
bool blocked_in(pid_t tid, long number);

// Whether any thread of the process `pid` is blocked in the system call `number`: for a program
// whose waiting thread the test cannot name.
bool any_thread_blocked_in(pid_t pid, long number);

}  // namespace morvik::testing
