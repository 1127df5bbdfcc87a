// A small document root in a temporary tree with a Config loaded from it, and exchanges
// of one request with a PageServer over in-memory files.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/MarkReader.h"
#include "base/PrintWriter.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tests/support/FakeServices.h"
#include "tests/support/TempTree.h"
#include "web/ClientDelivery.h"
#include "web/HTTPRequest.h"
#include "web/PageServer.h"

namespace pagetest {

// Creates the missing parent directories first, because opening an ofstream does not. Earlier
// content is replaced, and binary mode writes line ends exactly as given.
inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened yields an empty string, so a missing file and an empty one look the
// same here.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets file times to a moment `secondsAgo` in the past.
inline void ageFile(const std::string& path, int secondsAgo) {
    // last_write_time takes a file_clock time, whose epoch may differ from that of system_clock,
    // so the moment is computed on the file clock itself.
    auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
    std::filesystem::last_write_time(path, when);
}

struct Answer {
    std::string text;  // everything written
    // Without a line end, find gives npos and the whole text is returned.
    std::string statusLine() const { return text.substr(0, text.find("\r\n")); }
    std::string body() const {
        // The first blank line ends the headers, and the 4 skips its "\r\n\r\n". An answer without
        // one gives "", just as an empty body does.
        size_t end = text.find("\r\n\r\n");
        return end == std::string::npos ? "" : text.substr(end + 4);
    }
    // The leading "\r\n" ties the name to the start of a line, so "Length" does not match inside
    // "Content-Length". Case matters, and an absent header gives "".
    std::string header(const std::string& name) const {
        size_t at = text.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        // Skips the line end, the name, the colon and the space: for "Age" that is 3 + 4 = 7
        // characters.
        at += name.size() + 4;
        return text.substr(at, text.find("\r\n", at) - at);
    }
};

// Each exchange builds a new PageServer, while the configuration, status tables, store, clock and
// reload count last for the whole test, so a later request can depend on an earlier one.
class PagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old values must be saved before the environment is changed below, or TearDown would
        // put the test's own values back.
        for (const auto& entry : TempTree::kVariables) saveEnv(entry.first);
        saveEnv("VIZurarodConfig");
        saveEnv("BINDIR");
        tree.pointEnvironmentAt();
        setenv("BINDIR", tree.sub("bin").c_str(), 1);
        Log::the().configure(6, true, "", String(tree.sub("log").c_str()));
        // Both callbacks use the member now, so a test moves the time by assigning it, and the
        // second callback advances it by one instead of waiting.
        jnlp.setClock([this] { return now; }, [this] { now += 1; });
    }
    void TearDown() override {
        for (auto& [name, value] : savedEnv_) {
            // A variable that was unset is removed again, while one that was set but empty gets
            // its empty value back.
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Loads the configuration from the given lines (the editor password is "secret").
    void loadConfig(const std::string& lines = "") {
        // Both files are written before the load, and a repeated call replaces the earlier Config
        // object.
        writeText(configFile(), lines);
        writeText(tree.sub("config/password"), "secret\n");
        config = std::make_unique<Config>();
        config->load("");
        // As the service's first reload does.
        config->resetEditorValues();
    }
    std::string configFile() const { return tree.sub("config/config"); }

    void page(const std::string& relative, const std::string& text) {
        writeText(root + "/" + relative, text);
    }

    // Falls back to an empty configuration file, so a test with its own settings calls loadConfig
    // before its first request. The reload callback only counts.
    PageServer server(const char* peer = "10.0.0.7") {
        if (!config) loadConfig();
        PageServices services{*config, status, jnlp, [this] { reloads++; }};
        return PageServer(services, String(peer));
    }

    // One request through the given handler.
    Answer exchange(
        const std::string& request,
        const std::function<void(PageServer&, HTTPRequest&, MarkReader&, PrintWriter&)>& handler,
        const char* peer = "10.0.0.7") {
        int in = memfd_create("request", 0);
        int out = memfd_create("answer", 0);
        EXPECT_EQ(write(in, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Writing left the offset at the end, where the reader would find no input.
        lseek(in, 0, SEEK_SET);
        {
            // The handler gets the same reader the request was parsed from, so it can go on to the
            // body. The block closes the writer and ends these objects before the answer is
            // measured.
            MarkReader reader(in, 4096);
            HTTPRequest parsed(reader, 0);
            PrintWriter writer(out);
            PageServer pages = server(peer);
            handler(pages, parsed, reader, writer);
            writer.close();
        }
        Answer answer;
        // The offset of the end is the answer's length, and the second lseek rewinds for the read.
        off_t size = lseek(out, 0, SEEK_END);
        answer.text.resize(static_cast<size_t>(size));
        lseek(out, 0, SEEK_SET);
        EXPECT_EQ(read(out, answer.text.data(), answer.text.size()), size);
        close(in);
        close(out);
        return answer;
    }

    // Each line in headers must bring its own "\r\n", since only the blank line is added: "Host:
    // x\r\n" is sent as "Host: x\r\n\r\n".
    Answer get(const std::string& uri, const std::string& headers = "", const char* method = "GET",
               const char* peer = "10.0.0.7") {
        return exchange(
            std::string(method) + " " + uri + " HTTP/1.0\r\n" + headers + "\r\n",
            [](PageServer& s, HTTPRequest& r, MarkReader&, PrintWriter& w) { s.servePage(r, w); },
            peer);
    }

    // The body is sent unchanged, so the caller does any form encoding. Its length is counted in
    // bytes: "a=1" gives 3.
    Answer postForm(const std::string& uri, const std::string& body) {
        return exchange("POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        [](PageServer& s, HTTPRequest& r, MarkReader& m, PrintWriter& w) {
                            s.handleConfigPost(r, m, w);
                        });
    }

    // Must stay declared before root, whose initializer calls it, because members are initialized
    // in declaration order.
    TempTree tree{"vz-pages"};
    std::string root = tree.sub("http");
    std::unique_ptr<Config> config;
    fakes::FakeStatusTables status;
    JnlpStore jnlp;
    time_t now = 1000000;
    int reloads = 0;

  private:
    void saveEnv(const char* name) {
        // Copies the text at once, since a later setenv may invalidate the pointer from getenv.
        const char* v = getenv(name);
        savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace pagetest
