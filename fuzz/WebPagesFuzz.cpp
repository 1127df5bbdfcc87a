// The web side's readers of outside input: the form body decoders, the editor form, the
// message files and the template steps over a page text. The input is a message file; a
// zero byte, when there is one, ends it and starts the page text (also used as form body).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "fuzz/FuzzInput.h"
#include "web/AcceptLanguage.h"
#include "web/ClientDelivery.h"
#include "web/Localisation.h"
#include "web/PageServer.h"
#include "web/Templates.h"

namespace {

Config& loadedConfig() {
    static Config* config = [] {
        TempTree& tree = fuzzinput::scratch();
        fuzzinput::writeFile(tree.sub("config/config"), "portNo = 4711\n");
        fuzzinput::writeFile(tree.sub("config/password"), "not-guessed-by-a-fuzzer\n");
        auto* c = new Config;
        c->load("");
        c->resetEditorValues();
        return c;
    }();
    return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TempTree& tree = fuzzinput::scratch();
    static const std::string httpDir = tree.sub("http");
    Config& config = loadedConfig();

    std::string_view input = fuzzinput::bytes(data, size);
    size_t cut = input.find('\0');
    std::string_view messages = input.substr(0, cut);
    std::string_view page =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    std::string form = clientdelivery::decodeFormBody(page, false);
    clientdelivery::decodeFormBody(page, true);
    try {
        config.applyEditorForm(String(std::string_view(form)));
    } catch (const Exception&) {
        // The password is never right; the form changes nothing.
    }
    config.resetEditorValues();
    try {
        config.applyEditorForm(PageServer::decodeFormFields(page));
    } catch (const Exception&) {
        // The same, as the service splits a posted body into fields.
    }
    config.resetEditorValues();

    for (const std::string& key : fuzzinput::lines(page))
        localisation::lookupMessage(messages, key);

    fuzzinput::writeFile(httpDir + "/messages", messages);
    AcceptLanguage languages;
    languages.add("de-DE");
    std::string text(page);
    try {
        templates::replaceItemVariables(text, config);
        templates::replaceWidgets(text, config);
    } catch (const Exception&) {
        // An unknown item in a widget fails the page.
    }
    templates::firstErrorHelpTable(text);
    localisation::translate(languages, text, httpDir);
    templates::replaceDateTags(text, 0);
    templates::umlautsToUtf8(text);
    JnlpStore store;
    store.storePosted(form, "h");
    store.insertInto(text, "h");
    return 0;
}
