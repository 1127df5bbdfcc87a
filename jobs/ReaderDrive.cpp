/*
 * Forwards each drive operation to the reader, the tray or the callback; the reader and the
 * callback are held by value, the tray by reference.
 */
#include "jobs/ReaderDrive.h"

#include <utility>

ReaderDrive::ReaderDrive(MediaReader reader, TrayControl& tray,
                         std::function<void()> readDVDMediaInfo)
    : reader_(std::move(reader)), tray_(tray), readDVDMediaInfo_(std::move(readDVDMediaInfo)) {}

void ReaderDrive::readDVDMediaInfo() {
    readDVDMediaInfo_();
}

void ReaderDrive::readTOC() {
    reader_.readTOC();
}

void ReaderDrive::readISOHeader() {
    reader_.readISOHeader();
}

void ReaderDrive::eject() {
    tray_.eject();
}
