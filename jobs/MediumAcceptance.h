// MediumAcceptance: whether the medium in the writer of the calling thread may be used for
// the connection's order, and the preparer text that marks new media as the user's own.
//
// The burn job asks once for every poll in which a medium is in the drive. The check reads
// what it needs from the drive through a MediumDrive for the caller's writer slot, compares
// it with the order's options and the configuration (DVDSupport, writeProtection), and on a
// refusal tells the client why with a numbered line (900 to 905) and ejects the medium, so
// that the job can go on waiting for another. A refusal is no failure; only the DVD media
// information and the preparer reader pass their Exceptions on (the TOC reader's and the
// eject's are dropped).
//
// Ownership of a medium: with write protection every new image carries "Key: <user ID>, "
// at the front of its preparer field, and a written medium is appended to only by an order
// whose accept key is that user ID in any letter case.
//
// The check keeps no state. It changes the order in one way: a chosen "CD-RW" becomes
// "CD-R" when a CD-R is inserted, for the later copies too. Its operations have the shapes
// of the matching JobServices operations, so that a job service runs them as they are. Any
// thread that holds a writer slot of the connection may call them (the connection's own and
// the workers of parallel copies); the options are read as a snapshot and changed under the
// connection's options lock.
#pragma once

#include <functional>
#include <memory>

#include "base/String.h"

class Config;
class JobConnection;
class WriterSlot;

// The drive operations of the check, for one writer slot. The readers fill the slot's
// medium information; each may throw an Exception.
class MediumDrive {
  public:
    virtual ~MediumDrive() = default;

    // The DVD media information: the medium type, and for DVD media the blank state.
    virtual void readDVDMediaInfo() = 0;
    // The TOC: the blank state of CD media.
    virtual void readTOC() = 0;
    // The preparer text of the last session.
    virtual void readISOHeader() = 0;
    virtual void eject() = 0;
};

class MediumAcceptance {
  public:
    // The drive of a writer slot held by a job of connection.
    using DriveFor =
        std::function<std::unique_ptr<MediumDrive>(JobConnection& connection, WriterSlot& slot)>;

    // config and whatever drives needs must outlive this object.
    MediumAcceptance(const Config& config, DriveFor drives);

    // The refined check (medium type, write protection, then the simple check).
    // True when the medium may be used; false when it was refused (the client told, the
    // medium ejected). "Internal error: Has no writer" without a writer slot.
    bool isMediumOK(JobConnection& connection);
    // The simple check, which only looks for a blank medium when the order waits for one;
    // the same answers.
    bool isMediumBlankIfAsked(JobConnection& connection);

    // The preparer text of a new image: "Key: " + the write-protection key (else the accept
    // key) + ", " + preparer, or preparer itself when the order has neither key.
    String decoratePreparer(JobConnection& connection, const String& preparer);

  private:
    bool baseCheck(JobConnection& connection, WriterSlot& slot, MediumDrive& drive);
    bool fullCheck(JobConnection& connection, WriterSlot& slot, MediumDrive& drive);

    const Config& config_;
    DriveFor drives_;
};
