// The process-wide configuration store.
//
// Every setting is a ConfigItem with four values of one class (Boolean, Integer or
// String): the built-in default, the editor value (web editor), the configured value
// (from the files) and the active value (in force; every getter reads it). The item
// table is kept sorted by name, case-insensitively, and holds at most 200 items.
//
// Values change only inside load() and reload(), which run when no command session
// is open; everything else reads without locking. The first-error record is guarded
// by firstErrorLock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"
#include "base/Values.h"

class ConfigItem {
public:
    // The class of defaultValue fixes the class of all four values.
    ConfigItem(const String& name, std::unique_ptr<Object> defaultValue);

    const String& name() const { return name_; }
    const Object& defaultValue() const { return *defaultValue_; }
    const Object& editorValue() const { return *editorValue_; }
    const Object& configuredValue() const { return *configuredValue_; }
    const Object& activeValue() const { return *activeValue_; }

    // "Boolean", "Integer" or "String".
    const char* className() const;
    // Parses text by the item's class into the configured or editor value.
    void setConfiguredFromText(const char* text);
    void setEditorFromText(const char* text);
    void setConfigured(const Object& value);
    void setActive(const Object& value);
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
    std::unique_ptr<Object> activeValue_;
};

class Config {
public:
    static constexpr int kMaxItems = 200;
    static constexpr int kMaxWriters = 20;

    static Config& the();

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Declares every item, reads both files, reads or creates the editor password.
    // Errors are printed on standard output as "Config::load(): " + message.
    void load(const char* file);
    // Re-reads the files and makes the values active; records problems as the
    // first error instead of raising them.
    void reload();

    // Lookup.
    int findItem(const char* name) const;
    ConfigItem& requireItem(const char* name) const;  // "<name> does not exist"
    int addItem(std::unique_ptr<ConfigItem> item);      // "<name> already exists"
    int itemCount() const { return static_cast<int>(items_.size()); }
    ConfigItem& item(int index) const { return *items_.at(static_cast<size_t>(index)); }

    // Typed getters of active values.
    String getActiveValue(const char* key) const;
    bool getActiveBoolean(const char* key) const;
    int getActiveInt(const char* key) const;
    bool getEditorBoolean(const char* key) const;
    int getEditorInt(const char* key) const;
    String getToolPath(const char* tool) const;

    // First-error record.
    void setFirstError(int level, const String& text, const String& help);
    String firstError() const;
    String firstErrorHelp() const;
    int firstErrorLevel() const;
    void clearFirstError();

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
    String mimeTypes;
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

private:
    std::vector<std::unique_ptr<ConfigItem>> items_;
    mutable std::mutex firstErrorLock_;
    String firstError_;
    String firstErrorHelp_;
    int firstErrorLevel_ = 0;
    bool readingMainFile_ = true;
};
