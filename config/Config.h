// The process-wide configuration store.
//
// Every setting is a ConfigItem with four values of one class (Boolean, Integer or
// String): the built-in default, the editor value (web editor), the configured value
// (from the files) and the active value (in force; every getter reads it). The item
// table is kept sorted by name, case-insensitively, and holds at most 200 items; the
// Config owns its items, which live as long as the Config (a reload changes values
// only; load() declares the table anew).
//
// Files: the configuration file (key and value lines), its "-root" companion (read
// after it; the only place where `user` and `group` take effect), the greeting and
// insert-medium message files (created with default texts when missing or empty) and
// the editor password file (mode 0600; a crypt(3) hash, or a plain password written by
// hand).
//
// Values change only inside load() and reload(), which run when no command session
// is open, and in the editor's form handling; everything else reads without locking,
// except what must see a whole writer table while a reload may run (readSettled).
// The first-error record is guarded by firstErrorLock_ and may be read and set from
// any thread. Config::the() is the process-wide instance; tests construct their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "base/String.h"
#include "base/Values.h"
#include "config/Device.h"

class ConfigItem {
  public:
    // The class of defaultValue fixes the class of all four values.
    ConfigItem(const String& name, std::unique_ptr<Object> defaultValue);

    const String& name() const { return name_; }
    const Object& defaultValue() const { return *defaultValue_; }
    const Object& editorValue() const { return *editorValue_; }
    const Object& configuredValue() const { return *configuredValue_; }
    const Object& activeValue() const { return *activeView_.load(std::memory_order_acquire); }

    // "Boolean", "Integer" or "String".
    const char* className() const;
    // Parses text by the item's class into the configured or editor value.
    void setConfiguredFromText(const char* text);
    void setEditorFromText(const char* text);
    void setConfigured(const Object& value);
    void setActive(const Object& value);
    // Writer detection records a detected capability as the default of an item that
    // the file declared; the class must match (config/Devices.cpp).
    void setDefault(const Object& value);
    void activate();  // active = configured
    void configuredToEditor();
    void editorToConfigured();  // skipped for "password"
    // name + "=" + configured value ("on"/"off" for Booleans).
    String configLine() const;

    String remark;
    int line = -1;

  private:
    std::unique_ptr<Object> parse(const char* text) const;

    String name_;
    std::unique_ptr<Object> defaultValue_;
    std::unique_ptr<Object> editorValue_;
    std::unique_ptr<Object> configuredValue_;
    // The active value is read by every thread without a lock while a reload may
    // replace it: a replaced value is kept alive (retired) for the life of the item,
    // and a value whose text did not change is not replaced at all.
    void replaceActive(std::unique_ptr<Object> value);
    std::unique_ptr<Object> activeValue_;
    std::vector<std::unique_ptr<Object>> retiredActive_;
    std::atomic<const Object*> activeView_{nullptr};
};

// One field of a submitted editor form, its key and value each decoded on its own.
struct FormField {
    std::string key;
    std::string value;
};

class Config {
  public:
    // The declared items and the eleven items of each of up to 20 writers fit.
    static constexpr int kMaxItems = 400;
    static constexpr int kMaxWriters = 20;

    static Config& the();

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Declares every item, reads both files, reads or creates the editor password.
    // Errors are printed on standard output as "Config::load(): " + message.
    void load(const char* file);
    // Only the file names of load(): the configuration directory and file (CONFIGDIR,
    // VIZurarodConfig or file), the accounts, greeting and insert-medium files. Reads and
    // writes nothing, so the account tools find the accounts without touching the rest.
    void locateFiles(const char* file);
    // Re-reads the files and makes the values active; problems of the reading and the
    // checks become the first error (level 100) instead of being raised. Only a
    // failure to start the diagnostic runs reaches the caller.
    void reload();
    // Runs read while no load() or reload() is changing the values and the writer table:
    // for a thread that reads the writer table while a reload may run (the network
    // announcement). Waits for a running one to end.
    void readSettled(const std::function<void(const Config&)>& read) const;

    // Lookup.
    int findItem(const char* name) const;
    ConfigItem& requireItem(const char* name) const;  // "<name> does not exist"
    // Inserts in order; "<name> already exists", or an error naming the item and the
    // limit when the table is full.
    int addItem(std::unique_ptr<ConfigItem> item);
    int itemCount() const { return static_cast<int>(items_.size()); }
    // Declares the items with their built-in defaults and nothing else (no file is read or
    // written): for the generated manual page of the items.
    void declareDefaults() { declareItems(); }
    ConfigItem& item(int index) const { return *items_.at(static_cast<size_t>(index)); }

    // Typed getters of active values; unknown keys raise "<key> does not exist".
    String getActiveValue(const char* key) const;
    bool getActiveBoolean(const char* key) const;
    int getActiveInt(const char* key) const;
    bool getEditorBoolean(const char* key) const;
    int getEditorInt(const char* key) const;
    // The active path of an external tool: InternalPath for mkisofs and readcd, the
    // SimulationPath (else Path) in simulation mode, InternalPath for cdrdao and
    // cdrecord, Path otherwise.
    String getToolPath(const char* tool) const;

    // First-error record.
    void setFirstError(int level, const String& text, const String& help);
    String firstError() const;
    String firstErrorHelp() const;
    int firstErrorLevel() const;
    void clearFirstError();

    // Listing of the configuration into the listing buffer (file or HTML form).
    void listConfig() VZ_REQUIRES(listingLock_);
    // The page "/config.html", and only its listing (HTML form) for a page template.
    String configPage();
    String configListingHtml();
    // Default files; each raises "Cannot create ..." on failure.
    void createConfigFile();
    void createGreetingFile();
    void createInsertMediumFile();
    // Rewrites the configuration file from the configured values, keeping comments,
    // unknown lines and the order of the file; device lines move to the end. The file is
    // replaced whole (replaceFile): "Cannot write <path>" leaves the old one as it was.
    void updateConfigFile();

    // The web editor (config/ConfigEditor.cpp). Editor settings are the items and the
    // legacy member settings maxCopies, organization, removeSessions, eMailOnError, laser
    // and statusPortNo (never user or group, which only the root-only file sets).
    // The text form of a setting's editor value; found is false for an unknown name.
    String editorText(const char* name, bool* found) const;
    bool isEditorSetting(const char* name) const;
    // The four-level selection of an item ("<name> does not exist").
    String selectionField(const String& itemName) const;
    // The hidden field and check box of a Boolean setting ("<name> does not exist",
    // "invalid item in getEditorBoolean"); useUTF8 shows mkisofsWithUTF8.
    String checkBoxField(const String& itemName) const;
    // The speed (or number) selection of a writer's item prefix + "." + capability
    // ("<name> does not exist", "Integer expected").
    String speedSelection(const String& prefix, const char* capability) const;
    // One table row per detected writer: number, identification, address, ten speeds.
    String writerRows() const;
    // Applies a decoded editor form (one key=value per line). The typed password is
    // checked before anything else of the form: "Invalid password", and new passwords that
    // differ, "Do not match", raise with the remark on `password` and store nothing. Every
    // other value is checked as the file reader will read it back (its setting's class, one
    // line of at most 960 bytes, no control characters): a refused value leaves its setting
    // as it was, gets a remark (editorRemark) and a level-3 log line, and the rest of the
    // form is applied. When the file cannot be written ("Cannot write ...", raised) the
    // configured values are taken back. editorResult() then tells how the form ended.
    // The fields form takes them as the web side split and decoded them (a value may then
    // hold any byte, which the checks refuse); the body form reads one field per line.
    void applyEditorForm(const std::vector<FormField>& fields);
    void applyEditorForm(const String& body);
    // The password typed into a form as applyEditorForm checks it: the value of the last
    // field naming `password`, "" when it could not stand on one line; found tells whether
    // the form has such a field.
    String typedPassword(const std::vector<FormField>& fields, bool* found = nullptr) const;
    // The remark shown beside a setting's field: the item's own remark, else the remark of
    // a value the last form refused ("" when none).
    String editorRemark(const char* name) const;
    // The result of the last form (saved, refused, wrong password, not written) as an HTML
    // box with <i18n> texts; "" outside a form post.
    const String& editorResult() const { return editorResult_; }
    // Every editor value back to its configured value; remarks, member edits and the
    // result cleared.
    void resetEditorValues();

    // Editor password. readPassword gives the first line up to the first control
    // character ("" when the file is missing); writePassword stores a salted hash;
    // checkPassword accepts the stored plain text or a text matching the stored hash.
    // Passwords are never logged, but for the one line at the first start below.
    String readPassword() const;
    void writePassword(const char* password);
    bool checkPassword(const char* typed) const;
    // The password that load() generated because the file had none, for the one log line
    // that shows it to the administrator once the log is open; "" when none was generated
    // or it was taken already.
    String takeGeneratedPassword();

    // User and group lookups in "/etc/passwd" and "/etc/group": the id of a name
    // ("Unknown user: " / "Unknown group: " + name), or the name of an id ("" when
    // absent). The ...InFile forms read another file of the same format.
    static int lookupUserId(const char* name);
    static int lookupGroupId(const char* name);
    static String lookupUserName(int id);
    static String lookupGroupName(int id);
    static int lookupIdInFile(const char* file, const char* name, const char* unknownText);
    static String lookupNameInFile(const char* file, int id);

    // Default path of a tool in the binary directory: binDir/fileName when that file
    // exists, else the file in usrBin, else in usrLocalBin, else binDir/fileName.
    static String defaultToolPath(const char* fileName, const char* binDir,
                                  const char* usrBin = "/usr/bin",
                                  const char* usrLocalBin = "/usr/local/bin");

    // Derived paths.
    String configDir;
    String configFile;
    String accountsFile;
    String greetingFile;
    String insertMediumFile;
    String passwordFile() const;
    String mimeTypesFile() const;

    // Tool identification texts (filled by the tool checks).
    String cdrdaoVersion, cdrecordVersion{"cdrecord"}, growisofsVersion, mkisofsVersion{"mkisofs"},
        mpg123Version, ogg123Version, soxVersion;

    // Members set by legacy keys or copied from active items after each read.
    // The MIME types text; a copy, since a reload may replace it at any time.
    String mimeTypesText() const;
    String debug;
    String eMailOnError;  // empty: not set
    gid_t gid = 0;
    String group{"xelserve"};
    bool imageOnTheFly = true;
    bool laser = true;
    int logLevel = 1;
    int maxCopies = 10;
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int maxSpeed = 8;
    String mkisofsExtraArgs;
    bool mkisofsWithUTF8 = false;
    String organization{"unknown"};
    bool removeSessions = false;
    int reservedMBytes = 100;
    bool setuid = true;
    uint16_t statusPortNo = 0;
    bool supportForm = true;
    uid_t uid = 0;
    String user{"xelserve"};

    // Writer counters (writer detection).
    int highestWriterNo = 0;
    int writersFound = 0;
    // Some writer reads CDs (its .CD item is above 0).
    bool canReadCD = false;
    // The writer table; entries 0 .. writersFound-1 are in use (config/Device.h).
    Device writers[kMaxWriters];

    // Writer detection (config/Devices.cpp).
    // Rebuilds the writer table; throws when no writer is found.
    void detectWriters();
    // Probes and enters one writer: 0 when added, -1 when skipped (table full,
    // device mounted).
    int addDevice(const String& writer, const String& rawDevice);
    // Adds the writers of "cdrecord -scanbus"; returns its exit status.
    int cdrecordScanbus();
    // "vendor product revision" from "cdrecord dev=writer -inq".
    String inquiry(const String& writer);
    // Speed of writer index for a kind ("CD", "CD-R", ... "DVD+R_DL"); 0 when the
    // writer is disabled; "DVD" is multiplied by 9. A missing item is created with 0.
    int deviceSpeed(int index, const char* kind);
    // Hands the device to the service's user through the root helper (not in
    // simulation mode).
    void prepareDevice(const String& path);
    // The device path followed by a blank appears in the mounts file; "Cannot open "
    // + file when it cannot be read.
    static bool isMounted(const String& path, const char* mountsFile = "/proc/mounts");

    // Environment and tool checks (config/Checks.cpp). Each returns normally or throws
    // an Exception with message and help.
    // Flag 1: the service's own copy must be readable and the program must run as
    // root unless `setuid` is off; flag 4: the program must always run as root.
    void toolCheck(const char* tool, int flags);
    void checkSetuidRoot(const String& path) const;
    void checkReadWrite(const char* kind, const String& path) const;
    void checkFstab(const String& rawDevice, const char* fstabFile = "/etc/fstab") const;
    void checkForResMgrPatch(const char* tool) const;
    void testMkisofs();
    void identifyCdrecord();
    void probeCdrecord();
    void testGrowisofs();
    void checkRawDevices();
    void testMpg123();
    void testOgg123();
    void testSox();
    // The reload steps that run external programs (diagnostic runs; the checks in
    // their order). diagnosticRuns' exceptions reach the caller of reload();
    // environmentChecks' end the reload as the first error.
    void diagnosticRuns();
    void environmentChecks();
    // Runs program with the arguments, hands every output line (both streams) to
    // onLine until it returns false, and returns the exit status (Process result
    // codes). Each line, and the wait for the end, is limited to timeoutSeconds
    // ("timeout"). The child's start-up is traced under the active logDir.
    int runTool(const String& program, std::initializer_list<String> args,
                const std::function<bool(const char*)>& onLine, int timeoutSeconds = 120) const;

  private:
    void resetMembers();
    void declareItems();
    void declare(const char* name, std::unique_ptr<Object> defaultValue);
    // Reading of both files (creating the default files first); raises "Cannot open
    // the config file ..." when the main file cannot be opened.
    void readConfiguration();
    void readFile(FILE* file, const String& path);
    void processLine(const String& key, String value, int lineNo);
    void processLegacyKey(const String& key, const String& value);
    void recordLineError(const String& path, int lineNo, const String& key, const String& value,
                         const String& message);
    void activateAll();
    // Copies the active values into the member copies and configures the log.
    void copyMembers();
    // Stores a new random password hashed and keeps it for takeGeneratedPassword().
    void generatePassword();
    String generatedPassword_;
    // Gives an open file to the service's user and group.
    void giveToServiceUser(int fd, const String& path) const;
    // Writes content to path (created or truncated); raises errorText on failure.
    // exactMode also sets the mode of an existing file before anything is written;
    // giveAway hands the file to the service's user and group.
    void writeFile(const String& path, std::string_view content, mode_t mode, bool exactMode,
                   bool giveAway, const String& errorText) const;
    // Replaces the existing file at path (a symbolic link is followed) by content: a new
    // file beside it is written, flushed, given the old file's mode and owner and renamed
    // over it, and the directory is flushed, so that a crash or a full disk leaves the old
    // file or the new one whole. Raises errorText (the reason is logged at level 1) and
    // leaves the old file as it was when the file could not be written in place, the new
    // one cannot be made beside it or a write fails. Where the directory does not let the
    // service make a file (the installed layout), the file is rewritten in place instead,
    // after its new size was reserved: a full disk still leaves it whole.
    void replaceFile(const String& path, std::string_view content, const String& errorText) const;
    void createIfMissingOrEmpty(const String& path, void (Config::*create)());
    void listHeading(const char* heading) VZ_REQUIRES(listingLock_);
    void listText(const char* name, const String& value) VZ_REQUIRES(listingLock_);
    void listBool(const char* name, bool value) VZ_REQUIRES(listingLock_);
    void listInt(const char* name, int value) VZ_REQUIRES(listingLock_);

    // items_ is the sorted view that lookups search; ownedItems_ owns the items. Both
    // keep their capacity of kMaxItems, and an insertion shifts pointers so that every
    // slot always holds a valid item for a reader on another thread.
    std::vector<ConfigItem*> items_;
    std::vector<std::unique_ptr<ConfigItem>> ownedItems_;
    // Held by load() and reload() for their whole run; readSettled() waits on it.
    mutable Mutex settledLock_;
    mutable Mutex mimeTypesLock_;
    String mimeTypes_ VZ_GUARDED_BY(mimeTypesLock_);
    mutable Mutex firstErrorLock_;
    String firstError_ VZ_GUARDED_BY(firstErrorLock_);
    String firstErrorHelp_ VZ_GUARDED_BY(firstErrorLock_);
    int firstErrorLevel_ VZ_GUARDED_BY(firstErrorLock_) = 0;
    bool readingMainFile_ = true;
    bool editorBooleanField(const char* name, bool* isBoolean) const;
    // Editor values of the member settings set by a form, by their canonical names.
    std::map<std::string, std::string> memberEdits_;
    // Remarks of the values a form refused, by their settings' names, and the form's
    // result. Unlike the items' remarks, a reload does not empty them: the reload a form
    // requests runs before its page is built.
    std::map<std::string, String> fieldRemarks_;
    String editorResult_;
    // Listing buffer and its form, guarded by listingLock_ (pages list it at any time).
    Mutex listingLock_;
    String listing_ VZ_GUARDED_BY(listingLock_);
    bool listingHtml_ VZ_GUARDED_BY(listingLock_) = false;
};
