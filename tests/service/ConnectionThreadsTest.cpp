// The bound on the connection threads: silent connections give up their places to new
// ones, connections that have spoken keep theirs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "service/ConnectionThreads.h"

namespace {

// One connection: the server's end and the client's.
struct Pair {
    int server = -1, client = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        server = fds[0];
        client = fds[1];
    }
    ~Pair() {
        close(server);
        close(client);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void speak() const { ASSERT_EQ(write(client, "XELP\n", 5), 5); }
    // The client sees the end of the connection within a second.
    bool closedForClient() const {
        pollfd p{client, POLLIN, 0};
        char c;
        return poll(&p, 1, 1000) == 1 && read(client, &c, 1) == 0;
    }
};

TEST(ConnectionThreads, SilentConnectionsMakeRoomForNewOnesAndSpeakersKeepTheirPlaces) {
    ConnectionThreads threads;
    Pair a, b, c, d;
    auto placeA = threads.admit(a.server, 2);
    auto placeB = threads.admit(b.server, 2);
    ASSERT_TRUE(placeA && placeB);
    b.speak();
    EXPECT_TRUE(placeB->awaitFirstLine(1000));

    // At the bound the silent a gives up its place: its wait ends at once.
    std::thread waiter([&] { EXPECT_FALSE(placeA->awaitFirstLine(20000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    auto placeC = threads.admit(c.server, 2);
    ASSERT_TRUE(placeC);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(a.closedForClient());
    EXPECT_EQ(threads.takeEvictions(), 1);
    placeA.reset();
    EXPECT_EQ(threads.count(), 2);

    // Once every place belongs to a connection that has spoken, new ones are refused.
    c.speak();
    EXPECT_TRUE(placeC->awaitFirstLine(1000));
    EXPECT_EQ(threads.admit(d.server, 2), nullptr);
    EXPECT_EQ(threads.count(), 2);
    placeB.reset();
    EXPECT_NE(threads.admit(d.server, 2), nullptr);
    // No bound at all below 1.
    std::vector<std::unique_ptr<ConnectionThreads::Place>> many;
    for (int i = 0; i < 5; i++) many.push_back(threads.admit(d.server, 0));
    for (const auto& place : many) EXPECT_NE(place, nullptr);
}

// A connection that sends a few bytes and then nothing more has not spoken yet: until its
// first line is complete its place can be taken back, so a crowd of them cannot lock real
// clients out for the whole first-line time limit.
TEST(ConnectionThreads, APartialFirstLineKeepsThePlaceOpenToEviction) {
    ConnectionThreads threads;
    Pair a, b;
    auto placeA = threads.admit(a.server, 1);
    ASSERT_TRUE(placeA);
    ASSERT_EQ(write(a.client, "X", 1), 1);
    std::thread waiter([&] { EXPECT_FALSE(placeA->awaitFirstLine(20000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto placeB = threads.admit(b.server, 1);
    EXPECT_NE(placeB, nullptr) << "the half-spoken connection gave its place";
    waiter.join();
    EXPECT_TRUE(a.closedForClient());
    placeA.reset();

    // The rest of the line may come in pieces; the line feed ends the wait.
    std::thread speaker([&] {
        for (const char* piece : {"XE", "LP", "\n"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(write(b.client, piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
        }
    });
    EXPECT_TRUE(placeB->awaitFirstLine(5000));
    speaker.join();
    char line[8] = {};
    EXPECT_EQ(read(b.server, line, sizeof line), 5) << "the line is left to the reader";
    placeB.reset();

    // A client that leaves after part of a line ends the wait at once; the reader sees the
    // end.
    Pair c;
    auto placeC = threads.admit(c.server, 1);
    ASSERT_TRUE(placeC);
    ASSERT_EQ(write(c.client, "X", 1), 1);
    shutdown(c.client, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(placeC->awaitFirstLine(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// An HTTP request line is followed by header lines: until the thread says the request is
// complete, the place can still be taken back.
TEST(ConnectionThreads, APlaceStaysOpenAfterItsFirstLineUntilItsRequestIsComplete) {
    ConnectionThreads threads;
    Pair a, b, c;
    auto placeA = threads.admit(a.server, 2);
    auto placeB = threads.admit(b.server, 2);
    ASSERT_TRUE(placeA && placeB);
    a.speak();
    b.speak();
    EXPECT_TRUE(placeA->awaitFirstLine(1000, true));
    EXPECT_TRUE(placeB->awaitFirstLine(1000, true));
    placeB->endWait();  // b's request is complete
    auto placeC = threads.admit(c.server, 2);
    EXPECT_NE(placeC, nullptr);
    EXPECT_TRUE(a.closedForClient());
    EXPECT_EQ(threads.takeEvictions(), 1);
    placeA.reset();
    pollfd p{b.client, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the complete request keeps its place";
}

TEST(ConnectionThreads, APlaceThatEndedItsWaitIsNeverTakenBack) {
    ConnectionThreads threads;
    Pair a, b;
    auto placeA = threads.admit(a.server, 1);
    placeA->endWait();  // the thread is closing its socket
    EXPECT_EQ(threads.admit(b.server, 1), nullptr);
    EXPECT_FALSE(placeA->awaitFirstLine(10));
    pollfd p{a.client, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the socket was left alone";
}

}  // namespace
