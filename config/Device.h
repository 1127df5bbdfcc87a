// Device: one entry of the writer table.
//
// Config owns a table of Config::kMaxWriters plain Device records (Config::writers)
// and the count of used entries (Config::writersFound). Writer detection rebuilds the
// table at every configuration reload; everything else only reads it, without a lock
// (a reload runs only while no command session is open). A writer's index is its
// position in the table after detection sorted it by number; queues and writer slots
// use that index.
//
// Speeds are in units of the CD speed (150 KB/s), 0 meaning "cannot"; the DVD read
// speed is stored multiplied by 9. All speeds are 0 when `no` is below 1 (a disabled
// writer). The kinds keep this order everywhere (items, description, editor).
//
// The writer operations live in Config (config/Config.h); config/Devices.cpp
// implements them:
//   void Config::detectWriters();                         rebuilds the table; throws
//                                                         when no writer is found
//   int  Config::addDevice(const String& writer,
//                          const String& rawDevice);      0 added, -1 skipped
//   int  Config::cdrecordScanbus();                       exit status of -scanbus
//   String Config::inquiry(const String& writer);         "vendor product revision"
//   int  Config::deviceSpeed(int index, const char* kind); item value by the rules
//                                                         above; a missing item is
//                                                         created with 0
//   void Config::prepareDevice(const String& path);       root helper "prepareDevice"
//   static bool Config::isMounted(const String& path);    listed in "/proc/mounts"
#pragma once

#include <cstring>

#include "base/String.h"

struct Device {
    enum Kind {
        kCD,
        kCDR,
        kCDRW,
        kDVD,
        kDVDR,
        kDVDRW,
        kDVDplusR,
        kDVDplusRW,
        kDVDRAM,
        kDVDplusRDL,
        kKindCount
    };
    // The kind names as they appear in item names ("device.X-1.CD-R").
    static constexpr const char* kKindNames[kKindCount] = {
        "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};

    // The index of a kind name (exact), -1 when unknown.
    static int kindIndex(const char* name) {
        if (!name) return -1;
        for (int k = 0; k < kKindCount; k++)
            if (strcmp(kKindNames[k], name) == 0) return k;
        return -1;
    }

    String writer;           // the cdrecord "dev=" argument: /dev/sr0, /dev/hdc, 0,1,0
    String itemPrefix;       // "device." + identification base + "-" + n
    String writerRawDevice;  // block device for tray, reading and DVD writing
    String imageFile;        // spoolDir + "/cdimage" + index + ".iso"
    String identification;   // vendor, product and revision, blank-separated
    String description;      // "CD-R, CD-RW, DVD-R, ..." or "-"
    int no = 0;              // the writer's number; 0 = disabled
    int speeds[kKindCount] = {};
    int rawDeviceMode = 0;  // permission bits before preparation; 0 = did not exist

    // Speed of a kind by name; 0 for an unknown name.
    int speed(const char* kind) const {
        int k = kindIndex(kind);
        return k < 0 ? 0 : speeds[k];
    }
    // Reads CDs or DVDs but writes nothing.
    bool isReadOnly() const {
        if (speeds[kCD] <= 0 && speeds[kDVD] <= 0) return false;
        for (int k = 0; k < kKindCount; k++)
            if (k != kCD && k != kDVD && speeds[k] > 0) return false;
        return true;
    }
};
