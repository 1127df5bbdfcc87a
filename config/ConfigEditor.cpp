// The web editor's side of the configuration: the fields the editor pages show (check
// boxes, four-level selections, the writer rows with their speed selections) and the
// handling of a submitted editor form.
//
// Besides the items, a few settings live in members of Config that legacy keys of the
// file set (maxCopies, organization, ...). The editor shows and changes them too: a form
// value for one is kept in memberEdits_ until the form's file rewrite puts it into the
// file, from where the reload reads it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "log/Log.h"

namespace {

// The legacy keys that the editor may change. `user` and `group` are deliberately not
// among them: only the root-only file may set those.
struct MemberSetting {
    const char* name;
    char kind;  // 'b' Boolean, 'i' decimal number, 's' text
    int max;    // of a number: what the file reader takes
};
constexpr MemberSetting kMemberSettings[] = {
    {"eMailOnError", 's', 0}, {"laser", 'b', 0},          {"maxCopies", 'i', INT32_MAX},
    {"organization", 's', 0}, {"removeSessions", 'b', 0}, {"statusPortNo", 'i', 65535},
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

// Why the file could not hold a value on one line (it would break the file at the
// rewrite), or nullptr when it can.
const char* lineProblem(std::string_view value) {
    if (value.size() > kMaxValue) return "value too long";
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return "invalid character";
    return nullptr;
}

// A member setting's editor text for a form value, as the file reader will take it back.
std::string memberValue(const MemberSetting& m, const std::string& value) {
    if (m.kind == 'b') return Boolean::parse(value.c_str()) ? "true" : "false";
    if (m.kind == 'i') {
        int32_t v = Integer::parse(value.c_str());
        if (v < 0 || v > m.max) throw Exception("invalid integer value");
        return std::to_string(v);
    }
    return value;
}

constexpr const char* kRefusedColor = "#FF0000";
constexpr const char* kSavedColor = "#008000";
constexpr const char* kInvalidPasswordRemark = "<font color=\"#FF0000\">Invalid password</font>";
constexpr const char* kDoNotMatchRemark = "<font color=\"#FF0000\">Do not match</font>";

// One line of the result that a form post shows at the top of its page.
String resultLine(const char* color, const String& text) {
    return emptyString + "<p><font color=\"" + color + "\">" + text + "</font></p>";
}

String resultBox(const String& lines) {
    return emptyString + "<div class=\"result\" id=\"editorResult\">" + lines + "</div>\n";
}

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
        if (!isEditorSetting(itemName.cstr()))
            throw Exception(emptyString + itemName + " does not exist");
        throw Exception("invalid item in getEditorBoolean");
    }
    if (itemName.equalsIgnoreCase("useUTF8")) {
        value = mkisofsWithUTF8;
        Log::the().log(5, emptyString + "mkisofsWithUTF8=" + (mkisofsWithUTF8 ? 1 : 0));
    }
    // The page's own label (label for="NAME-box") names the box for people; the item name is
    // for the form alone. The id leaves NAME to the field's anchor.
    String name = escaped(itemName.view());
    return emptyString + "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
           "<input type=\"checkbox\" id=\"" + name + "-box\" name=\"" + name + "\" value=\"on\"" +
           (value ? " checked=\"checked\"" : "") + ">";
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

void Config::applyEditorForm(const String& body) {
    std::vector<FormField> fields;
    std::string_view text = body.view();
    size_t i = 0;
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
        size_t valueEnd = text.find('\n', i);
        if (valueEnd == std::string_view::npos) valueEnd = text.size();
        if (!key.empty()) fields.push_back({key, std::string(text.substr(i, valueEnd - i))});
        i = valueEnd;
    }
    applyEditorForm(fields);
}

String Config::typedPassword(const std::vector<FormField>& fields, bool* found) const {
    const int passwordIndex = findItem("password");
    const FormField* last = nullptr;
    for (const FormField& f : fields)
        if (findItem(f.key.c_str()) == passwordIndex) last = &f;
    if (found) *found = last != nullptr;
    if (!last || lineProblem(last->value)) return String();
    return String(std::string_view(last->value));
}

void Config::applyEditorForm(const std::vector<FormField>& fields) {
    using Field = FormField;
    const int passwordIndex = findItem("password");
    ConfigItem& password = requireItem("password");
    auto isPasswordField = [&](const Field& f) {
        return f.key == "newPassword" || f.key == "newPassword2" ||
               findItem(f.key.c_str()) == passwordIndex;
    };

    // The body without the typed and stored passwords.
    String logged;
    for (const Field& f : fields)
        if (!isPasswordField(f)) logged.append(emptyString + f.key + "=" + f.value + "\n");
    Log::the().debugLog("POST", std::move(logged));

    // The typed password before anything else of the form is looked at.
    bool typed = false;
    String typedText = typedPassword(fields, &typed);
    if (typed) password.setEditorFromText(typedText.cstr());
    if (!checkPassword(password.editorValue().toString().cstr())) {
        password.remark = kInvalidPasswordRemark;
        editorResult_ =
            resultBox(resultLine(kRefusedColor, "<i18n>Wrong password: nothing was saved.</i18n>"));
        throw Exception("Invalid password");
    }
    bool newPasswordSent = false;
    std::string newPassword;
    std::string newPassword2;
    for (const Field& f : fields) {
        if (f.key != "newPassword" && f.key != "newPassword2") continue;
        newPasswordSent = true;
        (f.key == "newPassword" ? newPassword : newPassword2) = f.value;
    }
    const bool changesPassword = newPasswordSent && (!newPassword.empty() || !newPassword2.empty());
    if (changesPassword && newPassword != newPassword2) {
        password.remark = kDoNotMatchRemark;
        editorResult_ = resultBox(resultLine(
            kRefusedColor, "<i18n>The new passwords do not match: nothing was saved.</i18n>"));
        throw Exception("Do not match");
    }

    // The settings of the form, each with the last value sent for it.
    struct Setting {
        std::string name;  // as the item or member setting spells it
        std::string value;
        int index;  // of the item; -1 for a member setting
        const MemberSetting* member;
    };
    std::vector<Setting> settings;
    int itemFields = 0;
    for (const Field& f : fields) {
        if (f.key == "newPassword" || f.key == "newPassword2") continue;
        const int index = findItem(f.key.c_str());
        const MemberSetting* member = index >= 0 ? nullptr : memberSetting(f.key);
        if (index < 0 && !member) continue;
        itemFields++;
        if (index == passwordIndex) continue;
        std::string name = index >= 0 ? item(index).name().str() : std::string(member->name);
        // A later field for the same setting overrides an earlier one.
        auto same = std::find_if(settings.begin(), settings.end(),
                                 [&](const Setting& s) { return s.name == name; });
        if (same != settings.end())
            same->value = f.value;
        else
            settings.push_back({name, f.value, index, member});
    }

    // Each value as the file reader will read it back; a refused one leaves its setting as
    // it is and the rest of the form goes on.
    std::vector<std::string> refused;
    for (const Setting& s : settings) {
        try {
            if (const char* problem = lineProblem(s.value)) throw Exception(problem);
            if (s.index >= 0) {
                item(s.index).setEditorFromText(s.value.c_str());
            } else {
                memberEdits_[s.member->name] = memberValue(*s.member, s.value);
            }
        } catch (const Exception& e) {
            refused.push_back(s.name);
            fieldRemarks_[s.name] = emptyString + "<font color=\"" + kRefusedColor +
                                    "\"><i18n>Not saved:</i18n> " +
                                    String(htmlEscape(e.getMessage().view())) + "</font>";
            Log::the().log(3, emptyString + "Config::applyEditorForm: " +
                                  String(std::string_view(s.name)) + " refused: " + e.getMessage());
        }
    }

    if (changesPassword) {
        writePassword(newPassword.c_str());
        password.setEditorFromText(newPassword.c_str());
    }

    // A file that cannot be written takes the form back, so that no later rewrite stores
    // what this one could not.
    std::vector<String> configured;
    configured.reserve(static_cast<size_t>(itemCount()));
    for (int n = 0; n < itemCount(); n++)
        configured.push_back(item(n).configuredValue().toString());
    for (int n = 0; n < itemCount(); n++) item(n).editorToConfigured();
    const bool rewrite = itemFields > 2;
    if (rewrite) {
        try {
            updateConfigFile();
        } catch (const Exception& e) {
            for (int n = 0; n < itemCount(); n++)
                item(n).setConfiguredFromText(configured[static_cast<size_t>(n)].cstr());
            memberEdits_.clear();
            editorResult_ =
                resultBox(resultLine(kRefusedColor, emptyString + "<i18n>Not saved:</i18n> " +
                                                        String(htmlEscape(e.getMessage().view()))));
            throw;
        }
    }
    setFirstError(95, "Reload config pending", "Close all connections to VIZurarod!");

    String result;
    if (!refused.empty()) {
        String names;
        for (const std::string& name : refused)
            names.append(emptyString + (names.isEmpty() ? "" : ", ") + String(htmlEscape(name)));
        result.append(resultLine(
            kRefusedColor,
            emptyString + "<i18n>Refused, see the remark beside the field:</i18n> " + names));
    }
    if (rewrite)
        result.append(resultLine(kSavedColor, refused.empty()
                                                  ? "<i18n>Saved.</i18n>"
                                                  : "<i18n>The other values were saved.</i18n>"));
    else if (changesPassword)
        result.append(resultLine(kSavedColor, "<i18n>Password changed.</i18n>"));
    else if (refused.empty())
        result.append(resultLine(kSavedColor, "<i18n>Password accepted.</i18n>"));
    editorResult_ = resultBox(result);
}

void Config::resetEditorValues() {
    for (int n = 0; n < itemCount(); n++) {
        ConfigItem& each = item(n);
        each.configuredToEditor();
        each.remark = "";
    }
    memberEdits_.clear();
    fieldRemarks_.clear();
    editorResult_ = "";
}

String Config::editorRemark(const char* name) const {
    int index = findItem(name);
    if (index >= 0 && !item(index).remark.isEmpty()) return item(index).remark;
    std::string canonical = index >= 0 ? item(index).name().str() : "";
    if (index < 0)
        if (const MemberSetting* m = memberSetting(name ? name : "")) canonical = m->name;
    auto remark = fieldRemarks_.find(canonical);
    return remark == fieldRemarks_.end() ? String() : remark->second;
}
