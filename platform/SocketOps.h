// Socket system calls in the form the network code expects. Errors come back
// as the code's own numbers: the six the code names (48, 51, 53, 54, 60, 61,
// BSD's values) are translated from the host's errno here, at the system-call
// boundary; every other error is the host's errno unchanged. Every send uses
// MSG_NOSIGNAL, so a closed peer never raises SIGPIPE. Descriptors are
// created non-blocking and close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;
struct sockaddr_storage;
struct iovec;

// The error numbers the network code names.
constexpr int kErrAddrInUse = 48;
constexpr int kErrNetUnreach = 51;
constexpr int kErrConnAborted = 53;
constexpr int kErrConnReset = 54;
constexpr int kErrTimedOut = 60;
constexpr int kErrConnRefused = 61;

// Host errno to the code's number, and back (for the system's error text).
int os_error_code(int native_errno);
int os_native_errno(int code);

// Address family numbers of the code (2 IPv4, 30 IPv6).
constexpr int kOsFamilyV4 = 2;
constexpr int kOsFamilyV6 = 30;

// A new stream (or datagram) socket of family 2 or 30 into *fd; 0 or an error.
// An IPv6 socket is made IPv6-only.
int os_socket(int family, bool stream, int* fd);
// A connected pair of local stream sockets, both non-blocking.
int os_socketpair(int fds[2]);
// 0, or an error (EINPROGRESS when a non-blocking connect is under way).
int os_connect(int fd, const struct sockaddr* addr, uint32_t len);
int os_bind(int fd, const struct sockaddr* addr, uint32_t len);
int os_listen(int fd, int backlog);
// The system's usual backlog of a listening socket (SOMAXCONN).
int os_listen_backlog();
// The accepted descriptor (non-blocking) into *out and its peer into *peer;
// 0 or an error (EAGAIN when none waits).
int os_accept(int fd, struct sockaddr_storage* peer, int* out);
// Whether an error of os_accept means the process (or the system) has no
// descriptor left.
bool os_out_of_descriptors(int error);
// A descriptor held in reserve (on /dev/null), or -1: closing it lets a
// listener that ran out of descriptors take and close one waiting
// connection rather than leave it queued and the listener ever readable.
int os_open_spare_descriptor();
// Bytes read (0 at end of stream), or minus an error.
int64_t os_recv(int fd, void* buffer, size_t size);
// The same into scattered buffers, filled in order.
int64_t os_recvv(int fd, const struct iovec* iov, int count);
// Bytes sent from the gathered buffers, or minus an error.
int64_t os_sendv(int fd, const struct iovec* iov, int count);
int64_t os_send(int fd, const void* buffer, size_t size);
// One datagram into the buffer and its sender into *from: its length, or
// minus an error; a datagram longer than the buffer is consumed and answers
// minus EMSGSIZE.
int64_t os_recvfrom(int fd, void* buffer, size_t size, struct sockaddr_storage* from);
// One datagram to the address: the bytes sent, or minus an error.
int64_t os_sendto(int fd, const void* buffer, size_t size, const struct sockaddr* to, uint32_t len);
// Has the system queue reports of datagrams that could not be delivered
// (ICMP and ICMPv6 errors) on the socket's error queue; 0 or an error.
int os_enable_error_queue(int fd, bool v6);
// Takes one report off the error queue: the start of the datagram it is
// about into the buffer and that datagram's destination into *to;
// *unreachable tells whether it is "destination unreachable" (other than
// "fragmentation needed"). Its length, or minus an error (EAGAIN when the
// queue is empty). No IP header is read.
int64_t os_read_error_report(int fd, void* buffer, size_t size, struct sockaddr_storage* to, bool* unreachable);
// The most buffers one gathered send takes.
int os_iov_max();
// The pending error of a socket (SO_ERROR), cleared by reading it; 0 for none.
int os_socket_error(int fd);
// Closes; an abortive close first sets a zero linger time (the peer sees a
// reset instead of an orderly end).
void os_close_socket(int fd, bool abortive);

// Options; each answers 0 or an error.
int os_set_reuse_addr(int fd);
int os_set_nodelay(int fd, bool on);
int os_set_keepalive(int fd, bool on);
int os_set_keepalive_interval(int fd, int seconds);
int os_set_tos(int fd, int tos);
// The kernel's receive and send buffer sizes (SO_RCVBUF, SO_SNDBUF).
int os_set_receive_buffer(int fd, int bytes);
int os_set_send_buffer(int fd, int bytes);
// The socket's own address and its peer's into *out; 0 or an error.
int os_local_address(int fd, struct sockaddr_storage* out);
int os_peer_address(int fd, struct sockaddr_storage* out);
// Bytes waiting to be read, or -1 when unknown.
int64_t os_bytes_readable(int fd);
// Blocks SIGPIPE for the calling thread; 0 or an error.
int os_block_sigpipe();
// The process's open-file limit (1024 when it cannot be read).
int os_open_file_limit();
