#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// The RPC port's sockets and the limits they live under, beside platform.h;
// implemented with the rest of the platform seam. Sockets are the system's
// descriptors (POSIX) or handles (Windows), carried as integers.
namespace strandway::platform {

// One end of a TCP connection: a numeric address ("127.0.0.1", "::1") and a
// port.
struct TcpEndpoint {
  std::string address;
  uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

// One row of the system's table of TCP sockets: the socket's own end, the end
// it is connected to, and who owns it. POSIX: the user id of the socket.
// Windows (the owning-process table of GetExtendedTcpTable): the id of the
// process that owns it, whose user is then looked up.
struct TcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  uint64_t owner = 0;
};

// The owner of the row whose ends are exactly `local` and `remote`; nothing
// when no row has them.
std::optional<uint64_t> RowOwner(const std::vector<TcpRow>& rows, const TcpEndpoint& local,
                                 const TcpEndpoint& remote);

// The rows of a Linux table of TCP sockets (/proc/net/tcp or /proc/net/tcp6):
// addresses as the kernel stores them in hexadecimal, ports in hexadecimal,
// the owner from the "uid" column. The heading and lines that cannot be read
// are skipped.
std::vector<TcpRow> ParseProcNetTcp(std::string_view table);

// Whose process holds the other end of a loopback connection.
enum class PeerOwner { kOwnUser, kOtherUser, kUnknown };

struct LoopbackPeer {
  PeerOwner owner = PeerOwner::kUnknown;
  // The peer's end and its owner, or why the owner is unknown, for log
  // lines: "127.0.0.1:41000 of user 65534".
  std::string description;
};

// Who owns the peer's end of `socket`, a connection accepted on the loopback
// interface, compared with the user the engine runs as. The kernel's table of
// TCP sockets is asked for the socket whose ends are exactly the connection's
// two ends, swapped. POSIX: the socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG), or /proc/net/tcp and /proc/net/tcp6 when that fails;
// the owner is the user that created the peer's socket. Windows: the owning
// process of the TCP row (GetExtendedTcpTable) and the user of that process's
// token. kUnknown, with the reason, when neither the table nor the fallback
// names the socket. Never waits for a peer; thread-safe.
LoopbackPeer LoopbackPeerOwner(intptr_t socket);

// What accepting a connection gave: the new socket, or the last-error code
// (errno) that prevented it.
struct AcceptedSocket {
  intptr_t socket = -1;
  int error = 0;
};

// Waits until a connection can be accepted on `listening`, a listening
// socket, and accepts it. The new socket blocks and is not passed on to
// programs the engine starts. Returns the error at once after
// ShutdownSocket(listening).
AcceptedSocket AcceptConnection(intptr_t listening);

// True for an AcceptConnection error after which accepting again may succeed:
// the connection went away before it was taken (ECONNABORTED, the errors
// of the network that accept passes on), a signal, or a shortage the process
// or the system may recover from (descriptors, buffers, memory).
bool AcceptMayRecover(int error);

// True for an AcceptConnection error that says the process or the system has
// no descriptor left (EMFILE, ENFILE), or no buffers or memory.
bool AcceptOutOfResources(int error);

// Ends both directions of `socket` without closing it: a task reading a
// connection sees its end, and an AcceptConnection waiting on a listening
// socket returns. Safe while another task uses the socket.
void ShutdownSocket(intptr_t socket);

// Closes `socket` at once.
void CloseSocket(intptr_t socket);

// The process's limit of open descriptors before and after a change.
struct DescriptorLimit {
  uint64_t before = 0;
  uint64_t after = 0;
};

// Raises the process's (soft) limit of open descriptors to the most it may
// have (the hard limit), which programs it starts inherit. POSIX only; on
// Windows, where there is no such limit for sockets, nothing changes.
Result<DescriptorLimit> RaiseDescriptorLimit();

}  // namespace strandway::platform
