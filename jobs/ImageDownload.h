// The image download of the command "createImage": mkisofs builds the ISO 9660 image of a
// closed spool session and the client receives it through the command connection.
//
// What the client sees, in order:
//   HINT writer reserved / HINT CD detected / HINT making image
//   for each 2048-byte sector of the image, in order:
//     "701 sector N" (N counted from 1) followed directly by the sector's 2048 bytes, or
//     "702 SIZE NAME" for a placeholder that putDummy stored (NAME in the encoding of the
//       replies' names): the client fills in the file it holds; the placeholder's other
//       sectors are not sent, nor numbered lines for them
//   "MKISOFS ..." lines (for clients that asked for them) and "HINT percentDone ..." lines
//     between whole sectors, never inside one
//   the final "OK cdrecord success", or "ERR " + the reason: the transfer limit text
//     (transferLimitMB; 0 refuses every data sector), "mkisofs timeout" after 120 seconds
//     without output, "can't make CD-image" when mkisofs fails, "image download cancelled"
//     when the client cancels (after the "300 cancelled" line), "no directory" when the
//     session's first track is not a directory tree.
//
// A download reserves no writer: the image is made without multisession and image file
// options and always comes on mkisofs's standard output, and the numbered lines carry no
// writer index at any protocol level (no "W" prefix, no " Wn" after the code), so a client
// reads "701 sector N" and "702 SIZE NAME" the same way whatever level it chose.
//
// The download runs on the connection's thread. Between blocks of sectors it polls the
// client's line (JobConnection::wasCancelled): "cancel", a closed connection or "noop" end it. A
// client that stops reading ends the session after the writability wait of the lines. On
// every way out mkisofs is stopped and reaped: no child outlives the download.
//
// Sectors are handed on in blocks: the numbered lines and sector bytes of a block go to the
// socket in one write under the session's send lock, and the image is never held in memory
// beyond one block.
#pragma once

#include "base/String.h"

class Config;
class JobConnection;

// directory: the spool directory of the session (closed; its first track holds the data).
// identifier: the session's identifier at the store. config must outlive the call.
void createISOImage(JobConnection& connection, Config& config, const String& identifier,
                    const String& directory);
