#include "web/AcceptLanguage.h"

#include "log/Log.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

AcceptLanguage::AcceptLanguage() : entries_{} {
    Log::the().debugLog("AcceptLanguage", "()");
}

AcceptLanguage::~AcceptLanguage() {
    Log::the().debugLog("AcceptLanguage", "~() count = %d", count_);
}

void AcceptLanguage::add(std::string_view token) {
    if (count_ >= kMaxEntries || token.size() < 2) return;

    Entry e{};
    for (int i = 0; i < 2; i++) {
        char c = token[i];
        // Adding 0x20 turns 'D' into 'd'; a digit or '-' still lands below 'a' and is rejected by
        // the next line.
        if (c < 'a') c = static_cast<char>(c + 0x20);
        if (c < 'a' || c > 'z') return;
        e.letters[i] = c;
    }
    size_t pos = 2;
    if (token.size() > 4 && (token[2] == '-' || token[2] == '_')) {
        for (int i = 3; i < 5; i++) {
            char c = token[i];
            if (c > 'Z') c = static_cast<char>(c - 0x20);
            if (c < 'A' || c > 'Z') return;
            e.letters[i - 1] = c;
        }
        pos = 5;
    } else {
        e.letters[2] = ' ';
        e.letters[3] = ' ';
    }

    e.quality = 100;
    // "fr;q=0.85" gives 8 * 10 + 5 = 85 and further digits are ignored; "q=1" has no leading zero
    // and keeps 100.
    if (token.size() - pos > 2 && token.substr(pos, 3) == ";q=") {
        size_t p = pos + 3;
        bool zeros = false;
        while (p < token.size() && token[p] == '0') {
            p++;
            zeros = true;
        }
        if (p + 1 < token.size() && token[p] == '.' && isDigit(token[p + 1])) {
            e.quality = 10 * (token[p + 1] - '0');
            if (p + 2 < token.size() && isDigit(token[p + 2])) e.quality += token[p + 2] - '0';
        } else if (zeros) {
            // "q=0" (or "q=0.") marks a language the visitor does not want.
            e.quality = 0;
        }
    }

    // Stepping past equal qualities keeps the order of arrival: 80 added to 100, 80, 50 goes to
    // index 2.
    int at = 0;
    while (at < count_ && entries_[at].quality >= e.quality) at++;
    for (int i = count_; i > at; i--) entries_[i] = entries_[i - 1];
    entries_[at] = e;
    count_++;
    Log::the().debugLog("AcceptLanguage", "%c%c%c%c %d", e.letters[0], e.letters[1], e.letters[2],
                        e.letters[3], e.quality);
}

String AcceptLanguage::entryText(int index) const {
    const Entry& e = entries_[index];
    String text(std::string_view(e.letters, 2));
    if (e.letters[2] != ' ') text.append(emptyString + "-" + std::string_view(e.letters + 2, 2));
    return text;
}
