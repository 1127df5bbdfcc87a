// The visitor's preferred languages, read from the Accept-Language header, and the
// localisation state of one request.
//
// Up to 20 entries, each a language (two lower-case letters), a country (two
// upper-case letters, or two blanks when none was given) and a quality 0..100. The
// entries stay sorted by falling quality; entries of equal quality keep their order
// of arrival. chosenLanguage, chosenCountry and variantTime belong to the page
// localisation, which fills them while a page is served.
//
// One object per request, used by the connection's thread only.
#pragma once

#include <string_view>

#include "base/String.h"

class AcceptLanguage {
  public:
    static constexpr int kMaxEntries = 20;

    struct Entry {
        char letters[4];  // language, then country or two blanks
        int quality;
    };

    AcceptLanguage();
    ~AcceptLanguage();
    AcceptLanguage(const AcceptLanguage&) = delete;
    AcceptLanguage& operator=(const AcceptLanguage&) = delete;

    // Offers one token such as "de", "de-DE", "de_de" or "fr;q=0.8"; a token that
    // is not of that form, or one beyond the 20th, is ignored.
    void add(std::string_view token);

    int count() const { return count_; }
    const Entry& entry(int index) const { return entries_[index]; }
    // The entry's language and country letters as text ("de-DE", "fr").
    String entryText(int index) const;

    String chosenLanguage;
    String chosenCountry;
    int variantTime = 0;

  private:
    Entry entries_[kMaxEntries];
    int count_ = 0;
};
