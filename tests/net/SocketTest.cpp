/*
 * Runs the server and stream sockets against real loopback connections. The fixture listens on a
 * free port, a test connects a Client and accepts the matching Socket, and the two ends then
 * exchange data. Many tests turn on the close: destroying the Socket ends its sending side and
 * then reads what the peer still sends until the peer closes or a drain limit is reached. Because
 * that blocks, the other end often runs in a thread of its own.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "tests/net/NetTestSupport.h"

namespace {

using nettest::Client;

class SocketTest : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a free port, so tests can run side by side. getPort() keeps
    // returning the 0 asked for, and localPort() gives the real number.
    ServerSocket server{0};
    int port() const { return server.localPort(); }
};

TEST_F(SocketTest, AcceptsOnAFreePortAndNamesThePeer) {
    EXPECT_EQ(server.getPort(), 0);
    ASSERT_GT(port(), 0);
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    ASSERT_GE(socket->getDescriptor(), 0);
    EXPECT_EQ(socket->getPeerName().str(), "127.0.0.1");

    client.send("ab");
    EXPECT_EQ(socket->getMarkReader().read(), 'a');
    EXPECT_EQ(socket->getMarkReader().read(), 'b');
    // Sent only after "ab" has been read, so the mark reader cannot have taken these bytes ahead
    // of the input stream.
    client.send("cd");
    EXPECT_EQ(socket->getInputStream().read(), 'c');
    client.closeNow();
}

// Closing half-closes first: the peer reads everything and the end of data while the
// socket still drains, and what the peer sends then is read and thrown away.
TEST_F(SocketTest, CloseLetsThePeerReadEverything) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    std::string data(300000, 'x');
    ASSERT_EQ(socket->write(data.data(), data.size()), static_cast<long>(data.size()));
    // The reset blocks until the client has closed, so it needs its own thread; the client reads
    // and sends in the meantime.
    std::thread closer([&] { socket.reset(); });
    EXPECT_EQ(client.readToEnd(), data);
    client.send(std::string(100000, 'y'));
    client.closeNow();
    closer.join();
}

TEST_F(SocketTest, WriteDeliversLargeBuffersWhole) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    // 4 MiB is meant to exceed what the socket buffers hold, so the write has to go on while the
    // reader thread empties them.
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] { received = client.readToEnd(); });
    EXPECT_EQ(socket->write(data.data(), data.size()), static_cast<long>(data.size()));
    // The client stays open after reading to the end, so the close would wait for its limits;
    // short ones keep the test fast. The reset must come before the join, as the reader waits for
    // the end of data.
    socket->setDrainLimits(100, 100);
    socket.reset();
    reader.join();
    // A plain comparison avoids printing megabytes when it fails.
    EXPECT_TRUE(received == data);
}

// More parts than one system call takes, of odd sizes and some empty, so that the
// writes end inside a part and between parts.
TEST_F(SocketTest, WritePartsDeliversThemInOrderWhole) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    std::string data(4 << 20, '\0');
    // i * 13 alone repeats every 256 bytes. Adding i / 4096 makes neighbouring blocks differ, so
    // swapped or repeated blocks are noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 4096);
    std::vector<std::string_view> parts;
    for (size_t at = 0, n = 0; at < data.size(); n++) {
        // Every fifth part is empty and the others have 17 to 3016 bytes: n = 1 gives 48. min()
        // trims the last part to what is left, and n grows even on empty parts, so the loop moves
        // on.
        const size_t size = std::min(data.size() - at, n % 5 == 0 ? size_t{0} : 17 + n * 31 % 3000);
        parts.emplace_back(data.data() + at, size);
        at += size;
    }
    ASSERT_GT(parts.size(), 2000u);
    std::string received;
    std::thread reader([&] { received = client.readToEnd(); });
    EXPECT_EQ(socket->writeParts(parts.data(), parts.size()), static_cast<long>(data.size()));
    socket->setDrainLimits(100, 100);
    socket.reset();
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST_F(SocketTest, WriteToAVanishedPeerReturnsAShortCount) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    client.closeNow();
    std::string data(1 << 20, 'z');
    long written = static_cast<long>(data.size());
    // The first writes may still succeed, because the system accepts data before it learns that
    // the peer is gone. The loop therefore repeats until a count falls short.
    for (int i = 0; i < 50 && written == static_cast<long>(data.size()); i++)
        written = socket->write(data.data(), data.size());
    EXPECT_LT(written, static_cast<long>(data.size()));
}

TEST_F(SocketTest, DrainReadsAPeerThatKeepsSendingUntilItCloses) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    std::atomic<bool> sawEnd{false};
    std::thread peer([&] {
        std::string chunk(65536, 'p');
        char buffer[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sawEnd && std::chrono::steady_clock::now() < until) {
            // Input is looked at first and the send does not wait, so a full buffer cannot keep
            // this thread from seeing the end of data.
            pollfd p{client.fd(), POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            if (p.revents & POLLIN) {
                if (::read(client.fd(), buffer, sizeof buffer) <= 0) sawEnd = true;
            } else if (p.revents & POLLOUT) {
                ::send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
        // The close is under way; keep sending for a while before going away.
        for (int i = 0; i < 20; i++) client.send(chunk);
        client.closeNow();
    });
    // Give the peer time to fill the buffers; the test holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket.reset();
    peer.join();
    EXPECT_TRUE(sawEnd);
}

// A peer that never stops sending cannot hold the close: the drain gives up at its
// total limit, long before this sender would stop by itself.
TEST_F(SocketTest, DrainOfAnEndlessSenderIsBounded) {
    constexpr auto kSenderGivesUp = std::chrono::seconds(30);
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::string chunk(65536, 'e');
        auto until = std::chrono::steady_clock::now() + kSenderGivesUp;
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    // The first limit is the wait for a silent peer, the second the total. With 300 below 1000,
    // only the total can end this drain.
    socket->setDrainLimits(1000, 300);
    const auto start = std::chrono::steady_clock::now();
    socket.reset();
    const auto drained = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    // A third of 30 seconds leaves a slow machine ample room above the 300 ms limit, yet is far
    // from the moment the sender stops by itself.
    EXPECT_LT(drained, kSenderGivesUp / 3);
}

TEST_F(SocketTest, DrainOfASilentPeerEndsAfterTheWait) {
    Client client(port());
    std::unique_ptr<Socket> socket = server.accept();
    // The reverse of the endless sender: the total is far away, so the 100 ms of silence must end
    // the drain.
    socket->setDrainLimits(100, 60000);
    socket.reset();  // the peer neither sends nor closes
    EXPECT_EQ(client.readToEnd(), "");
}

// A Unix socket pair has no IP address to name. The Socket takes over fds[0], so the test closes
// only the other end.
TEST(SocketPeerTest, UnknownPeer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    Socket socket(fds[0]);
    EXPECT_EQ(socket.getPeerName().str(), "unknown");
}

TEST(ServerSocketTest, GivesUpWhenThePortStaysBusy) {
    ServerSocket holder(0);
    int port = holder.localPort();
    try {
        // The holder keeps the port for the whole test, so the retries must run out and end in an
        // exception that names the port.
        ServerSocket second(port, 3, 10);
        FAIL() << "bound a busy port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(),
                  std::string("cannot bind socket to port ") + std::to_string(port));
    }
}

TEST(ServerSocketTest, BindsOnceThePortIsFreed) {
    auto holder = std::make_unique<ServerSocket>(0);
    int port = holder->localPort();
    int bound = -1;
    std::string error;
    std::thread starter([&] {
        // An exception leaving a std::thread would end the process, so the message is kept and
        // checked after the join.
        try {
            ServerSocket second(port, 500, 10);
            bound = second.localPort();
        } catch (const Exception& e) {
            error = e.getMessage().str();
        }
    });
    // Let the starter meet the busy port first; the test holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Frees the port while the starter is still retrying; its 500 tries must outlast the pause
    // above.
    holder.reset();
    starter.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(bound, port);
}

}  // namespace
