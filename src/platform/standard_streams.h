// The process's standard input, output and error as descriptors 0, 1 and 2, made whole before
// anything else opens a file.
//
//   int main(int argc, char** argv) {
//     morvik::platform::open_null_on_closed_standard_streams();
//     ...
//   }
#pragma once

namespace morvik::platform {

// Opens /dev/null on each of 0, 1 and 2 that is closed, so that a file opened later cannot take
// its number: console lines would land in a log, and error text on the serial port. One that
// cannot be opened is left closed; the run goes on.
void open_null_on_closed_standard_streams() noexcept;

}  // namespace morvik::platform
