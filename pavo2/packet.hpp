// One packet on the control socket (a Unix seqpacket socket), with at most one descriptor beside
// it (SCM_RIGHTS). The driver, its callers and the tests' stand-in driver all send and receive
// through these two.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace pavo2 {

// Sends size bytes as one packet, with pass_fd beside it unless it is -1; flags as for sendmsg
// (MSG_NOSIGNAL is always added). Returns what sendmsg returns; an interrupted send is made again.
ssize_t send_packet(int socket, const void* data, std::size_t size, int pass_fd, int flags = 0);

// Receives one packet of at most size bytes; passed_fd is the first descriptor that came with it
// (-1 when none), and any further ones are closed, as they are not the receiver's to keep. Returns
// what recvmsg returns, but size + 1 for a packet larger than size (cut to size); an interrupted
// receive is made again.
ssize_t receive_packet(int socket, void* data, std::size_t size, int& passed_fd, int flags = 0);

}  // namespace pavo2
