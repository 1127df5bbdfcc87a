// ReaderDrive: the drive of the medium check on the real tools. The TOC and the preparer
// text come from the MediaReader of the writer slot, the tray moves through the cdrecord
// driver's TrayControl, and the DVD media information through the reader that the DVD
// support provides.
//
// Used by the job thread that owns the slot, like the reader itself.
#pragma once

#include <functional>

#include "drivers/MediaReader.h"
#include "jobs/MediumAcceptance.h"

class ReaderDrive final : public MediumDrive {
  public:
    // tray must outlive the drive; readDVDMediaInfo fills the slot of reader.
    ReaderDrive(MediaReader reader, TrayControl& tray, std::function<void()> readDVDMediaInfo);

    void readDVDMediaInfo() override;
    void readTOC() override;
    void readISOHeader() override;
    void eject() override;

  private:
    MediaReader reader_;
    TrayControl& tray_;
    std::function<void()> readDVDMediaInfo_;
};
