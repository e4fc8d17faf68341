// The system call that a thread or a process is blocked in, as /proc shows it: a test waits until
// the other side of a step has reached its wait (a lock, a FIFO's open, a sleep) before it acts,
// instead of sleeping for a while and hoping.
//
//   testing::ChildStep reader([&] { return read_fifo(path); });
//   ASSERT_TRUE(testing::wait_until([&] { return testing::blocked_in(reader.pid(), {SYS_openat}); }));
//   const pid_t tid = ::gettid();  // a thread of this process, read from another one
//   ... testing::blocked_in(tid, {SYS_clock_nanosleep, SYS_nanosleep}) ...
#pragma once

#include <sys/types.h>

#include <initializer_list>

namespace morvik::testing {

// The number of the system call (SYS_flock, ...) that the thread or process `id` is in, from
// /proc/<id>/syscall (a thread of any process has an entry there too); -1 where it is running in
// user space or /proc does not tell.
long blocked_call(pid_t id);

// Whether `id` is in one of `calls`.
bool blocked_in(pid_t id, std::initializer_list<long> calls);

}  // namespace morvik::testing
