// A headless Chromium for the browser tests, driven through chromedriver's W3C WebDriver
// HTTP interface.
//
// Browser starts chromedriver on a free loopback port and opens one session of a headless
// Chromium with its own profile directory (no sandbox: CI runs as root). Every call is one
// HTTP request to chromedriver; a WebDriver error raises std::runtime_error with its
// message. The destructor ends the session and chromedriver (and so the browser).
//
// A Browser is used by one thread.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

// Where the browser and its driver are; empty when either is missing.
struct ChromiumInstall {
    std::string browser;
    std::string driver;
    static ChromiumInstall find();
    bool present() const { return !browser.empty() && !driver.empty(); }
};

class Browser {
  public:
    struct Options {
        std::string language;  // Accept-Language and the interface language, e.g. "de"
        int width = 1280;
        int height = 900;
        bool phone = false;  // a phone's screen of width x height CSS pixels, touch and all
    };

    Browser(const ChromiumInstall& install, const Options& options);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads the address and waits until the page has loaded.
    void open(const std::string& url);
    // Runs a script in the page (its "return" value, as JSON).
    nlohmann::json script(const std::string& body);
    // The visible text of the page and the title.
    std::string text();
    std::string title();
    // Elements by CSS selector (the first match; raises when there is none).
    std::string element(const std::string& css);
    void clear(const std::string& element);
    void type(const std::string& element, const std::string& text);
    void click(const std::string& element);
    // Writes a PNG of the viewport to path.
    void screenshot(const std::string& path);

  private:
    // Ends chromedriver (and with it the browser) and removes the profile.
    void stopDriver();
    nlohmann::json call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr);

    pid_t driver_ = -1;
    int port_ = 0;
    std::string profile_;
    std::string session_;
};
