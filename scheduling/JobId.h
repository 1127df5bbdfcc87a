// Identifiers of jobs in the writer queues.
//
// Every job that waits for a writer is known in the queues by a 32-bit identifier
// derived from its connection number. All kinds share one scheme, so identifiers of
// different kinds can never meet:
//
//   connection c (folded into 1 .. kConnectionRange, see below) owns the block
//   c * 100 .. c * 100 + 99;
//   a session burn uses c * 100 + worker (worker 0 .. 98; 0 when there is one writer);
//   a single-writer job (blanking, reading a disc, the target of a disc copy) uses
//   c * 100 + 99;
//   the source writer of a disc copy uses the negated single-writer identifier.
//
// Blocks of different connections are disjoint, the burn workers and the single-writer
// job of one connection use different offsets, and negated identifiers are the only
// negative ones. The worker index stays identifier mod 100, as the parallel burn
// expects. Connection numbers grow for the life of the process; they are folded into
// the range that keeps c * 100 + 99 below 2^31, so two connections share a block only
// when 21 million connections lie between them, and identifiers only have to be
// unique among jobs that are queued at the same time.
//
// The spool store's waiting line is a queue of its own and keeps plain connection
// numbers.
#pragma once

#include <cstdint>

#include "base/Exception.h"

namespace JobId {

inline constexpr int32_t kConnectionRange = 21'000'000;
inline constexpr int32_t kBlock = 100;
inline constexpr int32_t kMaxWorker = 98;
inline constexpr int32_t kSingleWriterOffset = 99;

// The connection number folded into 1 .. kConnectionRange.
constexpr int32_t connectionBlock(int32_t connection) {
    const uint32_t folded =
        (static_cast<uint32_t>(connection) - 1u) % static_cast<uint32_t>(kConnectionRange);
    return static_cast<int32_t>(folded) + 1;
}

// A session burn; worker is the index of the parallel copy (0 .. 98).
inline int32_t burn(int32_t connection, int worker = 0) {
    if (worker < 0 || worker > kMaxWorker)
        throw Exception(emptyString + "Internal error: worker index " + worker + " out of range");
    return connectionBlock(connection) * kBlock + worker;
}

// Blanking, reading a disc into an image, the target writer of a disc copy.
constexpr int32_t singleWriter(int32_t connection) {
    return connectionBlock(connection) * kBlock + kSingleWriterOffset;
}

// The source writer of a disc copy.
constexpr int32_t copySource(int32_t connection) {
    return -singleWriter(connection);
}

// The worker index of a burn identifier.
constexpr int workerIndex(int32_t id) {
    return static_cast<int>(id % kBlock);
}

}  // namespace JobId
