/*
 * Answers the job interface without a writer: the refused operations end in one helper that
 * throws, so they touch neither the session nor their arguments. Only the image creation does real
 * work, and the preparer text is handed back unchanged.
 */
#include "jobs/UnavailableJobs.h"

#include "base/Exception.h"
#include "jobs/ImageDownload.h"

namespace {

// The noreturn mark lets isMediumOK, which must give a bool, end in this call without a return
// statement.
[[noreturn]] void unavailable(const char* what) {
    throw Exception(emptyString + what + " not available");
}

}  // namespace

void UnavailableJobs::burnSession(Server&) {
    unavailable("burnSession");
}
void UnavailableJobs::blank(Server&, const std::vector<std::string>&) {
    unavailable("blank");
}
void UnavailableJobs::burnCopy(Server&) {
    unavailable("burnCopy");
}
void UnavailableJobs::readImage(Server&) {
    unavailable("readImage");
}
void UnavailableJobs::createImage(Server& server, const String& identifier,
                                  const String& directory) {
    createISOImage(server, identifier, directory);
}
bool UnavailableJobs::isMediumOK(Server&, bool) {
    unavailable("medium check");
}
void UnavailableJobs::readTOC(Server&, bool) {
    unavailable("readTOC");
}
void UnavailableJobs::blankMedium(Server&, const String&, bool) {
    unavailable("blanking");
}
void UnavailableJobs::writeDVD(Server&) {
    unavailable("DVD writing");
}
String UnavailableJobs::decoratePreparer(Server&, const String& userId) {
    return userId;
}
