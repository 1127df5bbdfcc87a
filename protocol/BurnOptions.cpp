/*
 * Puts a session's burn options back to their starting values, three of which depend on the
 * protocol level already set, and picks out the two rewritable DVD kinds by name.
 */
#include "protocol/BurnOptions.h"

void BurnOptions::reset() {
    const int levelOne = protocolLevel == 1 ? 1 : 0;
    acceptKey = "";
    blankTOC = 0;
    bootImage = "";
    burnOffline = BurnOffline::kOnline;
    checksums = 0;
    closeCD = levelOne;
    copies = 1;
    DAO = 0;
    DVDVideo = 0;
    format = 0;
    HFS = 0;
    hideContents = 0;
    joliet = levelOne;
    laserOff = 0;
    medium = "";
    overburn = 0;
    rejectEmpty = 0;
    rejectWithoutUserID = 0;
    rockRidge = levelOne;
    speed = 0;
    UDF = 0;
    verify = 0;
    volumeID = "";
    waitForEmpty = 0;
    writeProtectionKey = "";
    writer = "";
    projectFrom = "-";
    projectTo = "-";
    projectLabel = "-";
    projectContents = "-";
}

// Write-once names such as "DVD-R" and "DVD+R_DL" give false.
bool blanksWithGrowisofs(const String& medium) {
    return medium.equals("DVD-RW") || medium.equals("DVD+RW");
}
