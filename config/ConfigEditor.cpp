// The web editor's side of the configuration: the fields the editor pages show (check
// boxes, four-level selections, the writer rows with their speed selections) and the
// handling of a submitted editor form.
//
// Besides the items, a few settings live in members of Config that legacy keys of the
// file set (maxCopies, organization, ...). The editor shows and changes them too: a form
// value for one is kept in memberEdits_ until the form's file rewrite puts it into the
// file, from where the reload reads it.
#include <cstring>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "service/log/Log.h"

namespace {

// The legacy keys that the editor may change. `user` and `group` are deliberately not
// among them: only the root-only file may set those.
struct MemberSetting {
    const char* name;
    char kind;  // 'b' Boolean, 'i' decimal number, 's' text
};
// The spelling here is the one that memberEdits_ and the rewritten file use, and `kind` decides
// how applyEditorForm normalises a submitted text. A new entry also needs its own branch in
// editorText.
constexpr MemberSetting kMemberSettings[] = {
    {"eMailOnError", 's'}, {"laser", 'b'},          {"maxCopies", 'i'},
    {"organization", 's'}, {"removeSessions", 'b'}, {"statusPortNo", 'i'},
};

// Ignores case and returns a pointer into the static table, or null for an unknown name. Callers
// go on with the entry's own spelling, so "LASER" and "laser" end up as one pending edit.
const MemberSetting* memberSetting(std::string_view name) {
    for (const MemberSetting& m : kMemberSettings)
        if (equalsIgnoreCase(name, m.name)) return &m;
    return nullptr;
}

// Longest value a form may set: the file reader takes lines of up to 1023 bytes.
constexpr size_t kMaxValue = 960;

// Adds the quotes but escapes nothing, so text that may hold markup has to pass through escaped()
// first.
String q(const char* text) {
    return emptyString + "\"" + text + "\"";
}

String escaped(std::string_view text) {
    return String(htmlEscape(text));
}

// Indexed by the values 0 to 3 in selectionField, so the order is fixed.
const char* const kSelectLabels[] = {
    "<i18n>Never</i18n>",
    "<i18n>Option</i18n> (<i18n>off</i18n>)",
    "<i18n>Option</i18n> (<i18n>on</i18n>)",
    "<i18n>Always</i18n>",
};

// The values a speed selection offers, by the item's name.
std::vector<int> offeredSpeeds(const String& name, bool* withX) {
    std::vector<int> values;
    *withX = true;
    // Assigns the whole vector, so it has to run before further values are pushed.
    auto evensTo12 = [&] { values = {1, 2, 4, 6, 8, 10, 12}; };
    // The order of the tests matters: ".DVD-RAM" also contains ".DVD-" and would get that list if
    // the broader test came first. The CD names match none of the tests and reach the last branch.
    if (name.contains(".no")) {
        *withX = false;
        for (int v = 1; v <= 19; v++) values.push_back(v);
    } else if (name.contains(".DVD-RAM")) {
        for (int v = 1; v <= 8; v++) values.push_back(v);
    } else if (name.endsWith(".DVD")) {
        evensTo12();
        for (int v = 16; v <= 32; v += 4) values.push_back(v);
    } else if (name.contains(".DVD-") || name.contains(".DVD+")) {
        evensTo12();
        values.push_back(16);
    } else {
        evensTo12();
        for (int v = 16; v <= 64; v += 4) values.push_back(v);
    }
    return values;
}

bool isSecretField(std::string_view key) {
    return key == "password" || key == "newPassword" || key == "newPassword2";
}

}  // namespace

// Looks for an item first, then for a pending edit, then at the live member. The pending edit
// comes before the member so that a page shown ahead of the reload has the submitted value.
// `found` may be null; it tells an unknown name from a setting whose text is empty.
String Config::editorText(const char* name, bool* found) const {
    int index = findItem(name);
    if (found) *found = true;
    if (index >= 0) return item(index).editorValue().toString();
    if (const MemberSetting* m = memberSetting(name ? name : "")) {
        auto edited = memberEdits_.find(m->name);
        if (edited != memberEdits_.end()) return String(std::string_view(edited->second));
        std::string_view n(m->name);
        if (n == "eMailOnError") return eMailOnError;
        if (n == "laser") return String(laser ? "true" : "false");
        if (n == "maxCopies") return String(maxCopies);
        if (n == "organization") return organization;
        if (n == "removeSessions") return String(removeSessions ? "true" : "false");
        // statusPortNo is the one table name left here; a new entry without a branch above would
        // show the port number.
        return String(static_cast<int32_t>(statusPortNo));
    }
    if (found) *found = false;
    return String();
}

// False is returned both for a Boolean that is off and for a name that is no Boolean, so callers
// have to look at `isBoolean`, which must not be null.
bool Config::editorBooleanField(const char* name, bool* isBoolean) const {
    *isBoolean = true;
    int index = findItem(name);
    if (index >= 0) {
        auto* b = dynamic_cast<const Boolean*>(&item(index).editorValue());
        if (!b) *isBoolean = false;
        return b && b->booleanValue();
    }
    const MemberSetting* m = memberSetting(name ? name : "");
    if (!m || m->kind != 'b') {
        *isBoolean = false;
        return false;
    }
    // The name is in the table by now, so editorText finds it and needs no `found`.
    return Boolean::parse(editorText(name, nullptr));
}

bool Config::isEditorSetting(const char* name) const {
    return findItem(name) >= 0 || memberSetting(name ? name : "") != nullptr;
}

String Config::selectionField(const String& itemName) const {
    bool found = false;
    String current = editorText(itemName.cstr(), &found);
    if (!found) throw Exception(emptyString + itemName + " does not exist");
    String html = emptyString + "<select name=" + q(escaped(itemName.view()).cstr()) +
                  " size=" + q("1") + ">\n";
    for (int v = 0; v <= 3; v++) {
        // The comparison is one of texts: a current value of "2" marks the third option.
        html.append(emptyString + "\t<option " + (current.equals(String(v)) ? "selected " : "") +
                    "value=" + q(String(v).cstr()) + ">" + kSelectLabels[v] + "</option>\n");
    }
    html.append("</select>");
    return html;
}

String Config::checkBoxField(const String& itemName) const {
    bool isBoolean = false;
    bool value = editorBooleanField(itemName.cstr(), &isBoolean);
    if (!isBoolean) {
        // Tells an unknown name from a known setting of another type, as editorBooleanField
        // reports both alike.
        if (!isEditorSetting(itemName.cstr()))
            throw Exception(emptyString + itemName + " does not exist");
        throw Exception("invalid item in getEditorBoolean");
    }
    // For this setting the box shows the member mkisofsWithUTF8 instead of the item's editor
    // value.
    if (itemName.equalsIgnoreCase("useUTF8")) {
        value = mkisofsWithUTF8;
        Log::the().log(5, emptyString + "mkisofsWithUTF8=" + (mkisofsWithUTF8 ? 1 : 0));
    }
    String name = escaped(itemName.view());
    // Browsers send nothing for an unticked box, so the hidden field supplies "off". A ticked box
    // sends "off" and then "on"; applyEditorForm applies fields in order, so the later "on" wins.
    return emptyString + "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
           "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
           (value ? " checked=\"checked\"" : "") + ">" + " " + name;
}

String Config::speedSelection(const String& prefix, const char* capability) const {
    String name = emptyString + prefix + "." + capability;
    int index = findItem(name.cstr());
    if (index < 0) throw Exception(emptyString + name + " does not exist");
    auto* current = dynamic_cast<const Integer*>(&item(index).editorValue());
    if (!current) throw Exception("Integer expected");
    String html =
        emptyString + "<select name=" + q(escaped(name.view()).cstr()) + " size=" + q("1") + ">";
    // With a speed of 0 no option is marked as selected, and the browser then shows this first
    // one.
    html.append(emptyString + "<option value=" + q("0") + ">-</option>");
    bool withX = true;
    for (int v : offeredSpeeds(name, &withX)) {
        html.append(emptyString + "<option" + (v == current->intValue() ? " selected" : "") +
                    " value=" + q(String(v).cstr()) + ">" + v + (withX ? "x" : "") + "</option>");
    }
    html.append("</select>\n");
    return html;
}

String Config::writerRows() const {
    static const char* const kCapabilities[] = {"CD",     "CD-R",  "CD-RW",    "DVD",    "DVD-R",
                                                "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};
    const char* cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    String html;
    // The second bound keeps the index inside the array even if more writers were counted than it
    // can hold.
    for (int w = 0; w < writersFound && w < kMaxWriters; w++) {
        const Device& d = writers[w];
        html.append("<tr>");
        // speedSelection throws for a missing item, so each listed writer needs its "no" item and
        // one for each of the capabilities above.
        html.append(emptyString + cell + speedSelection(d.itemPrefix, "no") + "</td>");
        html.append(emptyString + cell + escaped(d.identification.view()) + "</td>");
        html.append(emptyString + cell + escaped(d.writer.view()) + "</td>");
        for (const char* capability : kCapabilities)
            html.append(emptyString + cell + speedSelection(d.itemPrefix, capability) + "</td>");
        html.append("</tr>");
    }
    return html;
}

// Works in stages: split the body, log it, take the fields over as editor values, check the
// password, and then make the values the configured ones and rewrite the file. An exception at any
// check ends the work before the configured values or the file are touched.
void Config::applyEditorForm(const String& body) {
    struct Field {
        std::string key;
        std::string value;
    };
    std::vector<Field> fields;
    std::string_view text = body.view();
    size_t i = 0;
    // Each line is one field, with blanks allowed before the key and before the "=". "maxCopies
    // =5" gives the key "maxCopies" and the value "5"; blanks after the "=" belong to the value.
    while (i < text.size()) {
        while (i < text.size() && (text[i] == '\n' || text[i] == ' ')) i++;
        size_t keyStart = i;
        while (i < text.size() && text[i] != '\n' && text[i] != ' ' && text[i] != '=') i++;
        std::string key(text.substr(keyStart, i - keyStart));
        while (i < text.size() && text[i] == ' ') i++;
        if (i >= text.size() || text[i] != '=') {
            // No "=": the field is ignored up to the end of its line.
            while (i < text.size() && text[i] != '\n') i++;
            continue;
        }
        i++;
        // The value runs to the end of the line, so it may itself contain "=" and blanks.
        size_t valueEnd = text.find('\n', i);
        if (valueEnd == std::string_view::npos) valueEnd = text.size();
        if (!key.empty()) fields.push_back({key, std::string(text.substr(i, valueEnd - i))});
        i = valueEnd;
    }

    // The body without the typed and stored passwords.
    String logged;
    for (const Field& f : fields)
        if (!isSecretField(f.key)) logged.append(emptyString + f.key + "=" + f.value + "\n");
    Log::the().debugLog("POST", std::move(logged));

    bool newPasswordSent = false;
    std::string newPassword;
    std::string newPassword2;
    int itemFields = 0;
    for (const Field& f : fields) {
        // The new password is held back here, since it may be stored only after the current one
        // has been checked.
        if (f.key == "newPassword" || f.key == "newPassword2") {
            newPasswordSent = true;
            (f.key == "newPassword" ? newPassword : newPassword2) = f.value;
            continue;
        }
        bool isItem = findItem(f.key.c_str()) >= 0;
        const MemberSetting* member = isItem ? nullptr : memberSetting(f.key);
        // Names that are neither items nor table entries are skipped without an error.
        if (!isItem && !member) continue;
        // A value that the file could not hold on one line, or with control characters,
        // would break the file at the rewrite.
        if (f.value.size() > kMaxValue) throw Exception(emptyString + f.key + ": value too long");
        for (char c : f.value)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                throw Exception(emptyString + f.key + ": invalid character");
        if (isItem) {
            item(findItem(f.key.c_str())).setEditorFromText(f.value.c_str());
        } else {
            std::string value = f.value;
            if (member->kind == 'b') value = Boolean::parse(value.c_str()) ? "true" : "false";
            if (member->kind == 'i') value = std::to_string(Integer::parse(value.c_str()));
            // parseDecimal accepts digits only, so a minus sign in the file would make the next
            // reading report an error for the line.
            if (member->kind == 'i' && value[0] == '-') throw Exception("invalid integer value");
            memberEdits_[member->name] = value;
        }
        itemFields++;
    }

    // The current password arrives as the ordinary field "password" and was put into this item's
    // editor value by the loop above.
    ConfigItem& password = requireItem("password");
    if (!checkPassword(password.editorValue().toString().cstr())) {
        password.remark = "<font color=\"#FF0000\">Invalid password</font>";
        throw Exception("Invalid password");
    }
    // Two empty fields mean that the password stays as it is.
    if (newPasswordSent && (!newPassword.empty() || !newPassword2.empty())) {
        if (newPassword != newPassword2) {
            password.remark = "<font color=\"#FF0000\">Do not match</font>";
            throw Exception("Do not match");
        }
        writePassword(newPassword.c_str());
        password.setEditorFromText(newPassword.c_str());
    }

    // Has to come before the rewrite, because updateConfigFile works from the configured values.
    for (int n = 0; n < itemCount(); n++) item(n).editorToConfigured();
    // The typed password counts as one field here and the two new-password fields count as none,
    // so a form that just changes the password leaves the file alone.
    if (itemFields > 2) updateConfigFile();
    setFirstError(95, "Reload config pending", "Close all connections to VIZurarod!");
}

// Drops what a form has left behind: items return to their configured values, remarks disappear,
// and without pending edits editorText falls back to the members.
void Config::resetEditorValues() {
    for (int n = 0; n < itemCount(); n++) {
        ConfigItem& each = item(n);
        each.configuredToEditor();
        each.remark = "";
    }
    memberEdits_.clear();
}
