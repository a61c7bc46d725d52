// Local (Unix-domain) stream sockets between processes of one user: a
// private folder to put them in, listening, accepting with the peer's user
// id, connecting, and whole-message reads and writes with a time limit.
// Errors are the host's errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The effective user id of this process.
uint32_t local_user_id();

// The folder for this user's local sockets: "$XDG_RUNTIME_DIR/qvsync" when
// that variable names an absolute folder, else "run" in the given folder
// (the storage folder); without trailing slashes.
std::string local_socket_folder(const std::string& storage_folder);

// Makes the folder 0700 when it is missing (its parent must exist). An
// existing one must be a directory, not a link, owned by this user, that no
// other user may enter (EPERM otherwise). 0 or an error.
int local_private_folder(const std::string& path);

// A socket listening at `path`, mode 0600, into *fd. A socket file left at
// the path is replaced; anything else there is an error (EEXIST). A path
// too long for a socket address gives ENAMETOOLONG. 0 or an error.
int local_listen(const std::string& path, int* fd);
// Waits for a connection or for `stop_fd` to become readable (ECANCELED).
// The new descriptor and its peer's user id; 0 or an error.
int local_accept(int listen_fd, int stop_fd, int* out, uint32_t* peer_uid);
// Connects to the socket at `path`; 0 or an error.
int local_connect(const std::string& path, int* fd);
// The user id of the process at the other end of a connected socket.
int local_peer_uid(int fd, uint32_t* uid);

// Waits until one of the descriptors is readable (at most `wait_ms`, -1
// for ever): ready[i] tells which. 0, ETIMEDOUT or an error.
int local_wait_readable(const int* fds, int count, int wait_ms, bool* ready);
// Takes a waiting connection without waiting (EAGAIN when none) and its
// peer's user id; 0 or an error.
int local_accept_now(int listen_fd, int* out, uint32_t* peer_uid);
// Reads what is there without waiting: the bytes read, 0 at the end of the
// stream, or minus an error (-EAGAIN when nothing waits).
int64_t local_read_some(int fd, void* buffer, size_t size);

// Reads until the peer ends its side, at most `max` bytes (EMSGSIZE past
// that), all of it within `wait_ms` (ETIMEDOUT): a peer that sends a byte
// now and then cannot stretch it. 0 or an error.
int local_read_all(int fd, size_t max, int wait_ms, std::string* out);
// Writes all bytes within `wait_ms` in all; 0 or an error.
int local_write_all(int fd, const void* bytes, size_t length, int wait_ms);
// Ends this side's writing (the peer reads the end of stream).
void local_end_writing(int fd);
// Ends both directions: the peer reads the end of stream, and so does this
// side's next read (its owner then closes it).
void local_shut_down(int fd);
void local_close(int fd);

// A listening socket with the pipe that wakes its serving thread.
struct LocalListener {
  int fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  std::string path;
};
// Makes `folder` private (local_private_folder), listens at `path` inside
// it and opens the stop pipe; 0, or an error with nothing left open.
int local_listener_open(LocalListener* listener, const std::string& folder, const std::string& path);
// Makes the stop pipe's read end readable.
void local_listener_wake(const LocalListener& listener);
// Closes everything and removes the socket file.
void local_listener_close(LocalListener* listener);
