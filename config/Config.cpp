/*
 * Holds the settings of a disc-writing service as a sorted table of named items and fills it from
 * a configuration file. An item keeps separate default, editor, configured and active values:
 * parsed text lands in the configured or editor value, and activate() carries the configured value
 * over to the active one that most getters read. load() builds the table from nothing and must
 * come first; reload() rereads the file, runs the checks, activates the values and refreshes the
 * plain member copies. Both hold settledLock_ throughout, while the first-error record and the
 * MIME text have locks of their own, so they can be read during a reload.
 */
#include "config/Config.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "log/Log.h"

namespace {

// Makes a separate object, so changing one of an item's values never touches another. An object of
// a fourth class ends in an exception, which also limits what a default value can be.
std::unique_ptr<Object> cloneValue(const Object& value) {
    if (auto* b = dynamic_cast<const Boolean*>(&value)) return std::make_unique<Boolean>(*b);
    if (auto* i = dynamic_cast<const Integer*>(&value)) return std::make_unique<Integer>(*i);
    if (auto* s = dynamic_cast<const String*>(&value)) return std::make_unique<String>(*s);
    throw Exception("invalid value class");
}

// The result "Object" matches no constructed item's className(), so the setters turn such a value
// away before trying to clone it.
const char* classOf(const Object& value) {
    if (dynamic_cast<const Boolean*>(&value)) return "Boolean";
    if (dynamic_cast<const Integer*>(&value)) return "Integer";
    if (dynamic_cast<const String*>(&value)) return "String";
    return "Object";
}

// Booleans are written "on"/"off" in the file.
String fileText(const Object& value) {
    if (auto* b = dynamic_cast<const Boolean*>(&value))
        return String(b->booleanValue() ? "on" : "off");
    return value.toString();
}

// The case-insensitive order of the item table.
int compareNames(const String& a, const char* b) {
    // Negative when a sorts before b. findItem() and addItem() must both use this order, or the
    // binary search misses items; it also makes "logLevel" and "LOGLEVEL" the same name.
    return a.compareToIgnoreCase(b);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ConfigItem

ConfigItem::ConfigItem(const String& name, std::unique_ptr<Object> defaultValue)
    : name_(name), defaultValue_(std::move(defaultValue)) {
    // The class of the default fixes the class of the item for good: parse(), className() and the
    // setters all go by it.
    if (!defaultValue_) throw Exception(emptyString + name + ": no default value");
    editorValue_ = cloneValue(*defaultValue_);
    configuredValue_ = cloneValue(*defaultValue_);
    replaceActive(cloneValue(*defaultValue_));
}

// Gives the active value a new object while other threads may be reading the old one. The old
// object is therefore moved to retiredActive_ instead of being destroyed, and references to it
// stay usable.
void ConfigItem::replaceActive(std::unique_ptr<Object> value) {
    // A value with the same text keeps its object, so reloading an unchanged file does not make
    // the retired list grow.
    if (activeValue_ && activeValue_->toString().equals(value->toString())) return;
    if (activeValue_) retiredActive_.push_back(std::move(activeValue_));
    activeValue_ = std::move(value);
    // The release order publishes the pointer only after the object behind it is complete. This
    // store has to stay last.
    activeView_.store(activeValue_.get(), std::memory_order_release);
}

const char* ConfigItem::className() const {
    return classOf(*defaultValue_);
}

// Null is treated as empty text. What comes back has the default's class, whatever the text looks
// like: "12" becomes a String for a String item.
std::unique_ptr<Object> ConfigItem::parse(const char* text) const {
    if (!text) text = "";
    if (dynamic_cast<const Boolean*>(defaultValue_.get()))
        return std::make_unique<Boolean>(Boolean::parse(text));
    if (dynamic_cast<const Integer*>(defaultValue_.get()))
        return std::make_unique<Integer>(Integer::parse(text));
    return std::make_unique<String>(text);
}

void ConfigItem::setConfiguredFromText(const char* text) {
    // The assignment happens after parse() has succeeded, so text that makes it throw leaves the
    // previous value in place.
    configuredValue_ = parse(text);
}

void ConfigItem::setEditorFromText(const char* text) {
    editorValue_ = parse(text);
}

void ConfigItem::setConfigured(const Object& value) {
    // Compared as string_view because != on two char pointers would compare addresses, not text.
    if (std::string_view(classOf(value)) != className())
        throw Exception(emptyString + name_ + ": " + className() + " expected");
    configuredValue_ = cloneValue(value);
}

void ConfigItem::setActive(const Object& value) {
    if (std::string_view(classOf(value)) != className())
        throw Exception(emptyString + name_ + ": " + className() + " expected");
    replaceActive(cloneValue(value));
}

// Clones the value, so later changes to the configured value stay invisible to readers until the
// next activation.
void ConfigItem::activate() {
    replaceActive(cloneValue(*configuredValue_));
}

void ConfigItem::configuredToEditor() {
    editorValue_ = cloneValue(*configuredValue_);
}

void ConfigItem::editorToConfigured() {
    // The editor value of "password" is what was typed into the form.
    if (name_.equals("password")) return;
    configuredValue_ = cloneValue(*editorValue_);
}

String ConfigItem::configLine() const {
    // Gives a line such as "imageOnTheFly=on". It is the configured value that is written, not the
    // active or editor one.
    return emptyString + name_ + "=" + fileText(*configuredValue_);
}

// ---------------------------------------------------------------------------------------
// Config: table and getters

Config& Config::the() {
    // Never destroyed: threads may still read the configuration during exit.
    static Config* instance = new Config;
    return *instance;
}

Config::Config() {
    // Readers search the table without a lock: inserting a writer's items during a
    // reload must never move the table itself.
    items_.reserve(kMaxItems);
    ownedItems_.reserve(kMaxItems);
}

String Config::mimeTypesText() const {
    // The return value is built before the guard releases the lock, so a reload replacing the text
    // cannot interfere.
    MutexLock guard(mimeTypesLock_);
    return mimeTypes_;
}
Config::~Config() = default;

// Binary search, giving the index or -1 for a null or unknown name. An empty table starts with
// high = -1 and skips the loop. The index holds only until an insertion moves the later items.
int Config::findItem(const char* name) const {
    if (!name) return -1;
    int low = 0;
    int high = itemCount() - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        int c = compareNames(items_[static_cast<size_t>(mid)]->name(), name);
        if (c == 0) return mid;
        if (c < 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return -1;
}

ConfigItem& Config::requireItem(const char* name) const {
    int i = findItem(name);
    if (i < 0) throw Exception(emptyString + (name ? name : "") + " does not exist");
    return *items_[static_cast<size_t>(i)];
}

// Takes ownership and returns the index of the new item. The checks come before any change, so a
// null item, a duplicate name or a full table throws and leaves the table as it was. The limit
// also keeps push_back within the reserved capacity.
int Config::addItem(std::unique_ptr<ConfigItem> item) {
    if (!item) throw Exception("no item");
    if (findItem(item->name().cstr()) >= 0)
        throw Exception(emptyString + item->name() + " already exists");
    if (itemCount() >= kMaxItems)
        throw Exception(emptyString + "Cannot add " + item->name() +
                        ": the configuration holds at most " + kMaxItems + " items");
    // After every item that sorts before it or equal to it; every reload declares some
    // hundred items, so the place is searched, not walked to.
    const char* name = item->name().cstr();
    size_t low = 0, high = items_.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (compareNames(items_[mid]->name(), name) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    const size_t at = low;
    ConfigItem* added = item.get();
    ownedItems_.push_back(std::move(item));
    if (items_.empty()) {
        items_.push_back(added);
    } else {
        // Opens the gap from the end, so that at each step the table stays sorted and no existing
        // item is missing from it; one pointer just appears twice. Adding B to A C D gives A C D
        // D, then A C C D, then A B C D.
        items_.push_back(items_.back());
        for (size_t i = items_.size() - 2; i > at; i--) items_[i] = items_[i - 1];
        items_[at] = added;
    }
    return static_cast<int>(at);
}

// The typed getters do not convert: asking here for "logLevel", an Integer item, throws just as an
// unknown name does.
String Config::getActiveValue(const char* key) const {
    const Object& v = requireItem(key).activeValue();
    auto* s = dynamic_cast<const String*>(&v);
    if (!s) throw Exception("invalid item in getActiveValue");
    return *s;
}

bool Config::getActiveBoolean(const char* key) const {
    auto* b = dynamic_cast<const Boolean*>(&requireItem(key).activeValue());
    if (!b) throw Exception("invalid item in getActiveBoolean");
    return b->booleanValue();
}

int Config::getActiveInt(const char* key) const {
    auto* i = dynamic_cast<const Integer*>(&requireItem(key).activeValue());
    if (!i) throw Exception("invalid item in getActiveInt");
    return i->intValue();
}

// Reads the editor copy, which can differ from the active value until a successful reload sets it
// back to the configured one.
bool Config::getEditorBoolean(const char* key) const {
    auto* b = dynamic_cast<const Boolean*>(&requireItem(key).editorValue());
    if (!b) throw Exception("invalid item in getEditorBoolean");
    return b->booleanValue();
}

int Config::getEditorInt(const char* key) const {
    auto* i = dynamic_cast<const Integer*>(&requireItem(key).editorValue());
    if (!i) throw Exception("invalid item in getEditorInt");
    return i->intValue();
}

// Chooses the item that holds a tool's path. mkisofs uses its InternalPath item with or without
// simulation; cdrdao and cdrecord do so only without it.
String Config::getToolPath(const char* tool) const {
    String name(tool ? tool : "");
    // The simulation reads its virtual media with its own readcd.
    if (name.equals("readcd") && getActiveBoolean("simulation"))
        return getActiveValue("readcdSimulationPath");
    if (name.equals("mkisofs") || name.equals("readcd"))
        return getActiveValue((name + "InternalPath").cstr());
    if (getActiveBoolean("simulation")) {
        String simulationKey = name + "SimulationPath";
        // A simulation path is optional. Without a "cdrecordSimulationPath" item, a simulated
        // cdrecord is taken from "cdrecordPath", not from "cdrecordInternalPath".
        if (findItem(simulationKey.cstr()) >= 0) return getActiveValue(simulationKey.cstr());
        return getActiveValue((name + "Path").cstr());
    }
    if (name.equals("cdrdao") || name.equals("cdrecord"))
        return getActiveValue((name + "InternalPath").cstr());
    return getActiveValue((name + "Path").cstr());
}

// ---------------------------------------------------------------------------------------
// First-error record

void Config::setFirstError(int level, const String& text, const String& help) {
    MutexLock guard(firstErrorLock_);
    // The first error of a level wins and only a higher level replaces it: after 50, another 50 is
    // dropped and 100 is stored. Level 0 means no error, so a report with level 0 is never
    // recorded.
    if (firstErrorLevel_ >= level) return;
    firstError_ = text;
    firstErrorHelp_ = help;
    firstErrorLevel_ = level;
}

String Config::firstError() const {
    MutexLock guard(firstErrorLock_);
    return firstError_;
}

String Config::firstErrorHelp() const {
    MutexLock guard(firstErrorLock_);
    return firstErrorHelp_;
}

int Config::firstErrorLevel() const {
    MutexLock guard(firstErrorLock_);
    return firstErrorLevel_;
}

void Config::clearFirstError() {
    MutexLock guard(firstErrorLock_);
    firstError_ = "";
    firstErrorHelp_ = "";
    firstErrorLevel_ = 0;
}

// ---------------------------------------------------------------------------------------
// Derived paths

namespace {

String joinPath(const String& dir, const char* file) {
    String path = dir + "/" + file;
    path.stripTrailingSlashes();
    return path;
}

}  // namespace

String Config::passwordFile() const {
    return joinPath(configDir, "password");
}

String Config::mimeTypesFile() const {
    return joinPath(configDir, "mime.types");
}

// ---------------------------------------------------------------------------------------
// Loading

void Config::resetMembers() {
    cdrdaoVersion = "";
    cdrecordVersion = "cdrecord";
    growisofsVersion = "";
    mkisofsVersion = "mkisofs";
    mpg123Version = "";
    ogg123Version = "";
    soxVersion = "";
    {
        MutexLock guard(mimeTypesLock_);
        mimeTypes_ = "";
    }
    debug = "";
    eMailOnError = "";
    gid = 0;
    group = "xelserve";
    imageOnTheFly = true;
    laser = true;
    logLevel = 1;
    maxCopies = 10;
    maxMBytesInSpoolDir = 4000;
    maxMBytesPerSession = 800;
    maxSpeed = 8;
    mkisofsExtraArgs = "";
    mkisofsWithUTF8 = false;
    organization = "unknown";
    removeSessions = false;
    reservedMBytes = 100;
    setuid = true;
    statusPortNo = 0;
    supportForm = true;
    uid = 0;
    user = "xelserve";
    highestWriterNo = 0;
    writersFound = 0;
    readingMainFile_ = true;
    {
        MutexLock guard(listingLock_);
        listing_ = "";
        listingHtml_ = false;
    }
    clearFirstError();
    // The table holds bare pointers into ownedItems_, so it is emptied before the items are
    // destroyed. References to items do not outlive this point.
    items_.clear();
    ownedItems_.clear();
}

// The file argument takes precedence over VIZurarodConfig, and that over CONFIGDIR with "config"
// appended. The argument does not change configDir, so the accounts, greeting and medium files are
// still looked up in the directory the environment gave.
void Config::locateFiles(const char* file) {
    const char* dir = getenv("CONFIGDIR");
    configDir = dir ? dir : "/etc/VIZurarod";
    configFile = joinPath(configDir, "config");

    if (const char* path = getenv("VIZurarodConfig")) {
        configFile = path;
        configFile.stripTrailingSlashes();
        // "/srv/x/config" has its last slash at 6, giving the directory "/srv/x". For "/config"
        // the slash is at 0 and the substring would be empty, hence the separate case.
        int32_t slash = configFile.lastIndexOf("/");
        if (slash > 0)
            configDir = configFile.substring(0, slash);
        else if (slash == 0)
            configDir = "/";
        else
            configDir = ".";  // a bare file name lies in the current directory
    }
    if (file && *file) configFile = file;

    accountsFile = joinPath(configDir, "accounts");
    greetingFile = joinPath(configDir, "greeting");
    insertMediumFile = joinPath(configDir, "insertCD.html");
}

void Config::load(const char* file) {
    MutexLock settled(settledLock_);
    try {
        resetMembers();
        locateFiles(file);

        // Has to precede the getters below, which throw for an item that is not in the table.
        declareItems();
        logLevel = getActiveInt("logLevel");
        maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
        maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
        reservedMBytes = getActiveInt("reservedMBytes");

        // Unknown names fall back to id 0 without a message.
        try {
            gid = static_cast<gid_t>(lookupGroupId(group.cstr()));
        } catch (const Exception&) {
            gid = 0;
            // The name is changed along with the id so that the two keep matching; "root" serves
            // when id 0 has no name either.
            group = lookupGroupName(0);
            if (group.isEmpty()) group = "root";
        }
        try {
            uid = static_cast<uid_t>(lookupUserId(user.cstr()));
        } catch (const Exception&) {
            uid = 0;
            user = lookupUserName(0);
            if (user.isEmpty()) user = "root";
        }

        try {
            // A failure here is recorded at level 100 and does not end the load, so the password
            // step below still runs.
            readConfiguration();
        } catch (const Exception& e) {
            MutexLock guard(firstErrorLock_);
            if (firstErrorLevel_ < 100) {
                firstError_ = e.getMessage();
                firstErrorLevel_ = 100;
            }
        }

        if (readPassword().isEmpty()) generatePassword();
    } catch (const Exception& e) {
        String text = emptyString + "Config::load(): " + e.getMessage() + "\n";
        fputs(text.cstr(), stdout);
        fflush(stdout);
    }
}

void Config::activateAll() {
    for (auto& item : items_) item->activate();
}

// Call it after activateAll(), since it copies active values into the plain members. The log is
// configured last, from the members just refreshed.
void Config::copyMembers() {
    debug = getActiveValue("debug");
    imageOnTheFly = getActiveBoolean("imageOnTheFly");
    logLevel = getActiveInt("logLevel");
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    reservedMBytes = getActiveInt("reservedMBytes");
    supportForm = getActiveBoolean("supportForm");
    Log::the().configure(logLevel, supportForm, debug, getActiveValue("logDir"));
}

// Runs the callback under settledLock_, so it never sees a load or reload halfway. A long callback
// holds up the next reload, and one that calls reload() would ask for the same lock again.
void Config::readSettled(const std::function<void(const Config&)>& read) const {
    MutexLock settled(settledLock_);
    read(*this);
}

void Config::reload() {
    MutexLock settled(settledLock_);
    Log::the().log(1, "Config::reload() started");
    {
        MutexLock guard(firstErrorLock_);
        // Drops a level 100 error, which reading the file again will report anew if it persists,
        // and "pending" messages. Other errors of lower levels stay.
        if (firstErrorLevel_ >= 100 || firstError_.contains("pending")) {
            firstError_ = "";
            firstErrorHelp_ = "";
            firstErrorLevel_ = 0;
        }
    }

    diagnosticRuns();

    // The file is read without the lock, which is then held only for the swap. If the file cannot
    // be opened, the previous text stays.
    if (FILE* f = fopen(mimeTypesFile().cstr(), "re")) {
        std::string content;
        char chunk[8192];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
        fclose(f);
        String text{std::string_view(content)};
        MutexLock guard(mimeTypesLock_);
        mimeTypes_ = std::move(text);
    }

    try {
        readConfiguration();

        try {
            for (auto& item : items_) {
                // The editor password is never written to the log.
                bool secret = item->name().equals("password");
                Log::the().log(5, emptyString + "\"" + item->name() + "\" \"" +
                                      (secret ? String("****") : item->activeValue().toString()) +
                                      "\"");
            }
        } catch (const Exception& e) {
            Log::the().log(2, e.getMessage());
        }

        // Comes before the activation: when a check throws, activateAll() and copyMembers() are
        // skipped.
        environmentChecks();

        activateAll();
        copyMembers();
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "reload(): " + e.getMessage());
        MutexLock guard(firstErrorLock_);
        if (firstErrorLevel_ < 100) {
            firstError_ = e.getMessage();
            firstErrorHelp_ = e.getHelp();
            firstErrorLevel_ = 100;
        }
        // Leaves before the loop below, so after a failed reload the editor values and remarks are
        // not reset.
        return;
    }

    for (auto& item : items_) {
        item->configuredToEditor();
        item->remark = "";
    }
}
