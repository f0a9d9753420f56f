#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/platform/sockets.h"

namespace strandway::platform {
namespace {

// A socket's two ends as the kernel keeps them.
struct SocketEnds {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

Result<SocketEnds> EndsOf(int socket) {
  SocketEnds ends;
  socklen_t length = sizeof ends.local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) {
    return Status::Error(std::string("getsockname: ") + std::strerror(errno));
  }
  length = sizeof ends.remote;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) {
    return Status::Error(std::string("getpeername: ") + std::strerror(errno));
  }
  if (ends.local.ss_family != ends.remote.ss_family ||
      (ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6)) {
    return Status::Error("not a TCP connection over IP");
  }
  return ends;
}

TcpEndpoint EndpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    endpoint.port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    endpoint.port = ntohs(in6.sin6_port);
  }
  endpoint.address = text;
  return endpoint;
}

// Copies the address and port of `address` into a netlink socket id's
// fields for one end.
void FillDiagEnd(const sockaddr_storage& address, __be16* port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    *port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// The user id of the TCP socket whose own end is `local` and whose other end
// is `remote`, asked of the kernel's socket diagnostics for exactly that
// socket.
Result<uint32_t> NetlinkSocketUser(const sockaddr_storage& local, const sockaddr_storage& remote) {
  int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return Status::Error(std::string("netlink: ") + std::strerror(errno));
  // The kernel answers an exact request at once; the bound only guards
  // against a kernel that never does.
  timeval bound{1, 0};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  FillDiagEnd(local, &message.request.id.idiag_sport, message.request.id.idiag_src);
  FillDiagEnd(remote, &message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Result<uint32_t> result = Status::Error("netlink: no answer");
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    result = Status::Error(std::string("netlink send: ") + std::strerror(errno));
  } else {
    alignas(nlmsghdr) char answer[8192];
    ssize_t length;
    do {
      length = ::recv(diag, answer, sizeof answer, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
      result = Status::Error(std::string("netlink receive: ") + std::strerror(errno));
    }
    int left = static_cast<int>(std::max<ssize_t>(length, 0));
    // The kernel's NLMSG_OK compares the header's unsigned length with the
    // signed count it is given, whatever its type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        result = Status::Error(std::string("netlink: ") + std::strerror(-error->error));
        break;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // An exact request falls back to a listening socket on the asked
      // port; only the connected socket itself tells the peer's owner.
      if (found->idiag_state == TCP_LISTEN ||
          found->id.idiag_dport != message.request.id.idiag_dport) {
        result = Status::Error("netlink: no such connection");
      } else {
        result = found->idiag_uid;
      }
      break;
    }
  }
  ::close(diag);
  return result;
}

// The same through the text tables of /proc.
Result<uint32_t> ProcSocketUser(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const char* path = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream file(path);
  if (!file) return Status::Error(std::string(path) + ": " + std::strerror(errno));
  std::stringstream text;
  text << file.rdbuf();
  std::optional<uint64_t> owner =
      RowOwner(ParseProcNetTcp(text.str()), EndpointOf(local), EndpointOf(remote));
  if (!owner) return Status::Error(std::string(path) + ": no such connection");
  return static_cast<uint32_t>(*owner);
}

// Reads the hexadecimal number that makes up all of `text`.
template <class Number>
bool ParseHex(std::string_view text, Number* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// An end written as the kernel writes it: "0100007F:CB6A" (the address's
// 32-bit words as stored, each in hexadecimal; the port in hexadecimal).
std::optional<TcpEndpoint> ParseProcEnd(std::string_view text) {
  std::string_view::size_type colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  TcpEndpoint endpoint;
  if (!ParseHex(text.substr(colon + 1), &endpoint.port)) return std::nullopt;
  char printed[INET6_ADDRSTRLEN] = "";
  if (address.size() == 8) {
    uint32_t word = 0;
    if (!ParseHex(address, &word)) return std::nullopt;
    in_addr in{};
    std::memcpy(&in, &word, sizeof word);
    ::inet_ntop(AF_INET, &in, printed, sizeof printed);
  } else if (address.size() == 32) {
    in6_addr in6{};
    for (int i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!ParseHex(address.substr(i * 8, 8), &word)) return std::nullopt;
      std::memcpy(in6.s6_addr + i * 4, &word, sizeof word);
    }
    ::inet_ntop(AF_INET6, &in6, printed, sizeof printed);
  } else {
    return std::nullopt;
  }
  endpoint.address = printed;
  return endpoint;
}

}  // namespace

std::optional<uint64_t> RowOwner(const std::vector<TcpRow>& rows, const TcpEndpoint& local,
                                 const TcpEndpoint& remote) {
  for (const TcpRow& row : rows) {
    if (row.local == local && row.remote == remote) return row.owner;
  }
  return std::nullopt;
}

std::vector<TcpRow> ParseProcNetTcp(std::string_view table) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
  std::vector<TcpRow> rows;
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    std::optional<TcpEndpoint> local_end = ParseProcEnd(local);
    std::optional<TcpEndpoint> remote_end = ParseProcEnd(remote);
    uint64_t owner = 0;
    auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (!local_end || !remote_end || error != std::errc() || end != uid.data() + uid.size()) {
      continue;
    }
    rows.push_back({*local_end, *remote_end, owner});
  }
  return rows;
}

LoopbackPeer LoopbackPeerOwner(intptr_t socket) {
  Result<SocketEnds> ends = EndsOf(static_cast<int>(socket));
  if (!ends.ok()) return {PeerOwner::kUnknown, ends.status().message()};
  const TcpEndpoint peer = EndpointOf(ends.value().remote);
  const std::string peer_text = peer.address + ":" + std::to_string(peer.port);
  // The peer's socket has the connection's ends the other way round.
  Result<uint32_t> user = NetlinkSocketUser(ends.value().remote, ends.value().local);
  if (!user.ok()) {
    Result<uint32_t> fallback = ProcSocketUser(ends.value().remote, ends.value().local);
    if (!fallback.ok()) {
      return {PeerOwner::kUnknown, peer_text + " of an unknown user (" + user.status().message() +
                                       "; " + fallback.status().message() + ")"};
    }
    user = fallback;
  }
  const uint32_t uid = user.value();
  return {uid == ::geteuid() ? PeerOwner::kOwnUser : PeerOwner::kOtherUser,
          peer_text + " of user " + std::to_string(uid)};
}

AcceptedSocket AcceptConnection(intptr_t listening) {
  const int listener = static_cast<int>(listening);
  for (;;) {
    pollfd watched{listener, POLLIN, 0};
    int ready = ::poll(&watched, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {-1, errno};
    }
    // A shut-down listener is readable too; accept then says what happened.
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return {accepted, 0};
    // The listener does not block: a connection that went away between the
    // poll and the accept leaves nothing to take.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {-1, errno};
  }
}

bool AcceptOutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AcceptMayRecover(int error) {
  if (AcceptOutOfResources(error)) return true;
  switch (error) {
    // The connection's own troubles, which Linux's accept passes on.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void ShutdownSocket(intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void CloseSocket(intptr_t socket) { ::close(static_cast<int>(socket)); }

Result<DescriptorLimit> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error(std::string("setrlimit: ") + std::strerror(errno));
  }
  result.after = limit.rlim_cur;
  return result;
}

}  // namespace strandway::platform
