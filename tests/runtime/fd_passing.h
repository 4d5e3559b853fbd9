// Hands a descriptor over a Unix-domain socket as a machine process does:
// one byte, with the descriptor as SCM_RIGHTS.
#pragma once

#include <sys/socket.h>

#include <cstring>

namespace kolm_test {

// One byte carrying `fd` (none when -1); true when the byte was sent.
inline bool SendDescriptor(int socket, int fd) {
  char byte = 'f';
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(socket, &msg, 0) == 1;
}

}  // namespace kolm_test
