/*
 * Checks the socket helpers against both fixed input and the real kernel. Fixed text in the layout
 * of /proc/net/tcp drives the table parser and the owner lookup, then live loopback connections
 * check that the peer's owner is found for this user and, when run as root, for another one. The
 * remaining tests cover waking a blocked accept, sorting accept errors, and raising the descriptor
 * limit. Listener and ConnectTo supply the two ends of each connection.
 */
#include "utils/platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace strandway::platform {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the braces above, which makes bind choose a free port; getsockname
    // then reads back which one.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets a connect complete before anyone accepts, so a test can call ConnectTo and
    // then AcceptConnection on one thread.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The caller closes the returned descriptor; on -1 nothing is left open.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketsTest, TheKernelsTcpTablesAreReadRowByRow) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:CB6A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "41 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:A0F2 0100007F:CB6A 01 00000000:00000000 00:00000000 00000000 65534        0 "
      "42 1 0000000000000000 20 4 30 10 -1\n"
      "   2: broken line\n"
      "   3: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01 "
      "00000000:00000000 00:00000000 00000000     0        0 43 1\n";
  const std::vector<TcpRow> rows = ParseProcNetTcp(table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, (TcpEndpoint{"127.0.0.1", 52074}));
  EXPECT_EQ(rows[0].remote, (TcpEndpoint{"0.0.0.0", 0}));
  EXPECT_EQ(rows[0].owner, 1000u);
  EXPECT_EQ(rows[2].local, (TcpEndpoint{"::1", 8080}));
  EXPECT_EQ(rows[2].remote, (TcpEndpoint{"::1", 54321}));

  struct Case {
    TcpEndpoint local, remote;
    // Optional because 0 is a real owner, root, and must differ from finding no row.
    std::optional<uint64_t> owner;
  };
  const Case cases[] = {
      {{"127.0.0.1", 41202}, {"127.0.0.1", 52074}, 65534},
      {{"127.0.0.1", 52074}, {"127.0.0.1", 41202}, std::nullopt},  // the other way round
      {{"127.0.0.1", 41202}, {"127.0.0.1", 52075}, std::nullopt},
      {{"::1", 8080}, {"::1", 54321}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.address + ":" + std::to_string(c.local.port));
    EXPECT_EQ(RowOwner(rows, c.local, c.remote), c.owner);
  }
}

TEST(SocketsTest, ALoopbackPeerIsOwnedByTheUserThatMadeItsSocket) {
  Listener listener;
  const int own = ConnectTo(listener.port());
  ASSERT_GE(own, 0);
  AcceptedSocket accepted = AcceptConnection(listener.fd());
  ASSERT_GE(accepted.socket, 0) << accepted.error;
  LoopbackPeer peer = LoopbackPeerOwner(accepted.socket);
  EXPECT_EQ(peer.owner, PeerOwner::kOwnUser) << peer.description;
  EXPECT_NE(peer.description.find("of user " + std::to_string(::geteuid())), std::string::npos)
      << peer.description;

  // The kernel's text table, the fallback, names the same owner.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&mine), &length);
  std::stringstream table;
  table << std::ifstream("/proc/net/tcp").rdbuf();
  // The client's end goes first as local: the accepted socket has a row of its own with the two
  // ends swapped.
  EXPECT_EQ(RowOwner(ParseProcNetTcp(table.str()), {"127.0.0.1", ntohs(mine.sin_port)},
                     {"127.0.0.1", static_cast<uint16_t>(listener.port())}),
            ::geteuid());
  CloseSocket(accepted.socket);
  ::close(own);

  // Skipping returns from the test here, with the checks for the own user already made.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ConnectTo(listener.port());
    char byte;
    // Stays connected until the test has looked.
    if (fd >= 0) (void)::read(done[0], &byte, 1);
    ::_exit(fd >= 0 ? 0 : 2);
  }
  accepted = AcceptConnection(listener.fd());
  ASSERT_GE(accepted.socket, 0);
  peer = LoopbackPeerOwner(accepted.socket);
  EXPECT_EQ(peer.owner, PeerOwner::kOtherUser) << peer.description;
  EXPECT_NE(peer.description.find("of user 65534"), std::string::npos) << peer.description;
  // Must come before waitpid, or both processes wait forever. The child holds a copy of the write
  // end too, so only a byte ends its read.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CloseSocket(accepted.socket);
  ::close(done[0]);
  ::close(done[1]);
}

TEST(SocketsTest, AWaitingAcceptReturnsOnceTheListenerIsShutDown) {
  Listener listener;
  // The async policy forces a thread; a deferred call would not start until get().
  auto waiting = std::async(std::launch::async, [&] { return AcceptConnection(listener.fd()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ShutdownSocket(listener.fd());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const AcceptedSocket accepted = waiting.get();
  EXPECT_LT(accepted.socket, 0);
  EXPECT_FALSE(AcceptMayRecover(accepted.error)) << accepted.error;

  // Running out of resources is one kind of recoverable error: ECONNABORTED is recoverable without
  // being one, and EBADF is not recoverable.
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(AcceptMayRecover(error) && AcceptOutOfResources(error)) << error;
  }
  EXPECT_TRUE(AcceptMayRecover(ECONNABORTED));
  EXPECT_FALSE(AcceptOutOfResources(ECONNABORTED));
  EXPECT_FALSE(AcceptMayRecover(EBADF));
}

TEST(SocketsTest, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Only the soft limit drops, as an unprivileged process could not raise the hard one again.
  const rlimit lowered{128, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Result<DescriptorLimit> raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised.ok()) << raised.status().message();
  EXPECT_EQ(raised.value().before, 128u);
  EXPECT_EQ(raised.value().after, limit.rlim_max);
  // Asks the kernel again, so the reported numbers are not the only evidence.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
}  // namespace strandway::platform
