// The two comparisons of the verifier. Both write the total, progress and one "error: "
// line per difference to the Report, poll the cancel file between blocks, and end with the
// final progress line. Cancelled and TooManyErrors pass through to the caller; Exception
// means the comparison could not be made at all (unreadable source, no file system).
#pragma once

#include <string>

#include "helpers/verifier/Medium.h"
#include "helpers/verifier/Report.h"

// A source directory against the last session's ISO 9660 file system on the medium: the
// set of names (Rock Ridge or Joliet names, as libarchive prefers them), the type of each
// entry, and the size and content of every regular file. Symbolic links in the source are
// followed, as the image builder does; a link that the medium keeps as a link matches a
// source link with the same target. Names on the medium that are missing from the source
// are errors, except those of earlier sessions (kept visible by a multisession image) and
// the El Torito boot catalog.
void verifyTree(Report& report, const std::string& source, const Medium& medium);

// A source image file (or device) against the bytes at the start of the medium. The medium
// may be longer than the source (padding); a shorter medium is an error. Differing and
// unreadable sectors are reported as runs.
void verifyImage(Report& report, const std::string& source, const Medium& medium);
