// SPDX-License-Identifier: Apache-2.0
// What every transport does with its non-blocking descriptors: read one dry,
// name a TCP peer, and have replies leave when written.
#ifndef BRANNOC_SIM_DESCRIPTORS_H
#define BRANNOC_SIM_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brannoc::sim {

// How reading a descriptor dry ended.
struct ReadEnd {
    enum class Kind {
        Drained,      // nothing more to read for now, or no room for it
        EndOfStream,  // read() returned 0
        Failed,       // an error other than EINTR, EAGAIN and EWOULDBLOCK
    };
    Kind kind;
    bool gotBytes;  // bytes were read before the end
    int error;      // with Failed: the errno
};

// Reads `fd` into `take` until it would block, ends or fails, at most
// `room()` bytes at a time and none when room() is 0.
ReadEnd readAvailable(int fd, const std::function<size_t()> &room,
                      const std::function<void(const uint8_t *, size_t)> &take);

// An accept() that failed with `error` only because the one who knocked left
// (or nobody knocked): nothing to say about it.
bool nobodyWaiting(int error);

// The address and port of a connected TCP socket's peer, "127.0.0.1:40522".
std::string peerOf(int fd);

// Every reply, and every byte of a bytewise one, goes out when written, not
// when the stack would rather fill a segment (Nagle's algorithm off).
void sendAtOnce(int fd);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_DESCRIPTORS_H
