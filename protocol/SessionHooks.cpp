#include "protocol/SessionHooks.h"

#include <atomic>

#include "base/Exception.h"

namespace {

// Because this never returns, overrides with a result, such as createSession and isMediumOK, can
// end in it without a return statement.
[[noreturn]] void unavailable(const char* what) {
    throw Exception(emptyString + what + " not available");
}

class NoWriters : public WriterServices {
  public:
    std::vector<String> writerLabels() const override { return {}; }
    bool someWriterCanReadCD() const override { return false; }
    String supportedMedia() const override { return String(""); }
    // Any index, even one out of range, yields the default view with state 0, which reads as a
    // free slot.
    WriterSlotView slot(int) const override { return {}; }
    void loadTray(Server&, int) override { unavailable("writer"); }
    void prepareDevice(int, Server&) override { unavailable("writer"); }
};

class NoSpool : public SpoolServices {
  public:
    std::unique_ptr<SpoolSession> createSession(Server&, const String&, const String&,
                                                bool) override {
        unavailable("spool store");
    }
    // Does nothing rather than throw, so cleaning up a session succeeds even without a store.
    void removeSession(const String&) override {}
    std::vector<String> listSessions(const String&, int) override { return {}; }
    SpoolSessionInfo sessionInfo(const String&, const String&) override { return {}; }
    String playingTime(const String&) override { return String(""); }
};

class NoJobs : public JobServices {
  public:
    void burnSession(Server&) override { unavailable("burnSession"); }
    void blank(Server&, const std::vector<std::string>&) override { unavailable("blank"); }
    void burnCopy(Server&) override { unavailable("burnCopy"); }
    void readImage(Server&) override { unavailable("readImage"); }
    void createImage(Server&, const String&, const String&) override { unavailable("createImage"); }
    bool isMediumOK(Server&, bool) override { unavailable("medium check"); }
    void readTOC(Server&, bool) override { unavailable("readTOC"); }
    void blankMedium(Server&, const String&, bool) override { unavailable("blanking"); }
    void writeDVD(Server&) override { unavailable("DVD writing"); }
    // Hands the user id back unchanged, the one job operation here that does not throw.
    String decoratePreparer(Server&, const String& userId) override { return userId; }
};

NoWriters noWriters;
NoSpool noSpool;
NoJobs noJobs;

// The atomics protect only the pointer: a reference fetched before an install still refers to the
// earlier object, which must therefore stay alive.
std::atomic<WriterServices*> writerServices{&noWriters};
std::atomic<SpoolServices*> spoolServices{&noSpool};
std::atomic<JobServices*> jobServices{&noJobs};

}  // namespace

namespace SessionHooks {

WriterServices& writers() {
    return *writerServices.load();
}
SpoolServices& spool() {
    return *spoolServices.load();
}
JobServices& jobs() {
    return *jobServices.load();
}

void installWriterServices(WriterServices* services) {
    writerServices.store(services ? services : &noWriters);
}
void installSpoolServices(SpoolServices* services) {
    spoolServices.store(services ? services : &noSpool);
}
void installJobServices(JobServices* services) {
    jobServices.store(services ? services : &noJobs);
}

}  // namespace SessionHooks
