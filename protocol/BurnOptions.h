// The burn options of one command session: what the option commands chose for the next
// job, and the protocol level of the connection.
//
// A plain record owned by the command session. The connection's thread writes it (the
// option commands, and the accept commands read during a job); job threads read it.
// Changes made while a job runs happen under the session's options lock, and threads
// other than the connection's own read it through Server::optionsSnapshot().
#pragma once

#include "base/String.h"

// Whether the order goes on offline, the client answered once and then hearing nothing:
// set by the option command "setBurnOffline", by "burnSession offline" and
// "--reserveWriterOffline", and by "setBurnOffline" sent while a job waits.
enum class BurnOffline { kOnline, kOffline };

struct BurnOptions {
    static constexpr int kMaxKeyLength = 32;  // accept key, write-protection key, volume ID

    int protocolLevel = 1;
    String acceptKey;
    int blankTOC = 0;
    String bootImage;
    BurnOffline burnOffline = BurnOffline::kOnline;
    int trackInformation = 0;
    // The checksum manifest SHA256SUMS on the disc ("setChecksums", not of the original set).
    int checksums = 0;
    int closeCD = 1;
    int copies = 1;
    int DAO = 0;
    int DVDVideo = 0;
    int format = 0;
    int HFS = 0;
    int hideContents = 0;
    int joliet = 1;
    int laserOff = 0;
    String medium;
    int overburn = 0;
    int rejectEmpty = 0;
    int rejectWithoutUserID = 0;
    int rockRidge = 1;
    int speed = 0;
    int UDF = 0;
    int verify = 0;
    String volumeID;
    int waitForEmpty = 0;
    String writeProtectionKey;
    String writer;
    String projectFrom{"-"};
    String projectTo{"-"};
    String projectLabel{"-"};
    String projectContents{"-"};

    BurnOptions() { reset(); }

    // Every field back to its reset value; the protocol level and the track-information
    // flag keep theirs. Close disc, Joliet and Rock Ridge are on only at protocol level 1.
    void reset();
};

// Whether a medium name ("DVD-RW", ...) is a rewritable DVD, which growisofs blanks and formats.
bool blanksWithGrowisofs(const String& medium);
