// The status page under load: ab at 50 concurrent connections against the service's page
// and against nginx serving the same rendered page as a static file, in one run. Prints
// the requests per second and the 99th percentile latency of both and their ratio (goal:
// the service reaches at least half of nginx's rate).
//
//   status_page_bench [PATH] [REQUESTS]
//
// PATH is the page to measure (default "/status.html", the real template page: the
// service's document root is a copy of share/http); when the service does not answer
// it with 200, the benchmark says so and measures "/status.json" instead. nginx and ab
// (apache2-utils) come from scripts/install-deps; the benchmark installs nothing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ServerFixture.h"

namespace {

constexpr int kConcurrency = 50;
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kAb = "/usr/bin/ab";

struct Figures {
    double requestsPerSecond = 0;
    double p99Ms = 0;
    long failed = -1;
    long non2xx = 0;
};

std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The number after the first line start that begins with label (blanks before it
// skipped); -1 when there is none.
double number(const std::string& text, const std::string& label) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind(label, 0) == 0) return std::strtod(line.c_str() + label.size(), nullptr);
        at = end + 1;
    }
    return -1;
}

Figures runAb(const std::string& url, int requests) {
    std::string out;
    const int status = runProgram(
        // -l: the page counts its visits, so its length varies by a digit now and then.
        {kAb, "-q", "-l", "-n", std::to_string(requests), "-c", std::to_string(kConcurrency), url},
        "", out);
    if (status != 0) {
        fprintf(stderr, "ab failed for %s:\n%s\n", url.c_str(), out.c_str());
        exit(1);
    }
    Figures f;
    f.requestsPerSecond = number(out, "Requests per second:");
    f.p99Ms = number(out, "99%");
    f.failed = static_cast<long>(number(out, "Failed requests:"));
    const double non2xx = number(out, "Non-2xx responses:");
    f.non2xx = non2xx < 0 ? 0 : static_cast<long>(non2xx);
    return f;
}

// nginx in the foreground on port with root as its document root, as Debian configures it
// (one worker per core, access log on).
pid_t startNginx(const std::string& dir, const std::string& root, int port) {
    std::string conf = "worker_processes auto;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                       "/error.log;\ndaemon off;\n";
    if (geteuid() == 0) conf += "user root;\n";
    conf += "events { worker_connections 1024; }\nhttp {\n  access_log " + dir +
            "/access.log;\n  types { text/html html; application/json json; }\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n";
    writeFile(dir + "/nginx.conf", conf);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(kNginx, kNginx, "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
              (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 200; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        try {
            Connection c(port);
            c.send("HEAD / HTTP/1.0\r\n\r\n");
            if (!c.readAll(std::chrono::seconds(2)).empty()) return pid;
        } catch (const std::exception&) {
        }
    }
    fprintf(stderr, "nginx did not start:\n%s\n", readFile(dir + "/error.log").c_str());
    kill(pid, SIGTERM);
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string path = argc > 1 ? argv[1] : "/status.html";
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    for (const char* program : {kNginx, kAb}) {
        if (access(program, X_OK) != 0) {
            fprintf(stderr, "%s is missing: run scripts/install-deps\n", program);
            return 1;
        }
    }

    TempTree tree("vz-statusbench");
    std::filesystem::remove_all(tree.sub("http"));
    std::filesystem::copy(VZ_SHARE_HTTP, tree.sub("http"),
                          std::filesystem::copy_options::recursive);
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("logLevel = 1");  // the shipped level: the access lines only
    // 50 connections at once overflow the default backlog of 5: SYN retries of a second.
    service.addConfigLine("listenBacklog = 128");
    service.readyText = "*** VIZurarod";  // the banner; the accept loop comes later
    service.start();

    // The page as the service renders it now. The writers are found before the service
    // answers its first request.
    auto fetch = [&](const std::string& p) {
        Connection c(service.port());
        c.send("GET " + p + " HTTP/1.0\r\n\r\n");
        return c.readAll();
    };
    std::string answer;
    for (int i = 0; i < 600 && answer.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = fetch(path);
    }
    if (answer.rfind("HTTP/1.0 200 ", 0) != 0) {
        printf("%s answers \"%s\": measuring /status.json instead\n", path.c_str(),
               answer.substr(0, answer.find('\r')).c_str());
        path = "/status.json";
        answer = fetch(path);
    }
    const std::string page = bodyOf(answer);
    // A configuration error makes every status page retry the configuration: not the page
    // this benchmark is about.
    if (page.find("Server Configuration Error") != std::string::npos) {
        fprintf(stderr, "the page shows a configuration error:\n%s\n", page.c_str());
        return 1;
    }

    // The same bytes as a static file for nginx; its workers must be able to read them.
    std::string nginxDir = tree.sub("nginx");
    std::string root = nginxDir + "/root";
    mkdir(nginxDir.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    writeFile(root + path, page);
    chmod((root + path).c_str(), 0644);
    const int nginxPort = freePort();
    const pid_t nginx = startNginx(nginxDir, root, nginxPort);

    const std::string base = "http://127.0.0.1:";
    runAb(base + std::to_string(service.port()) + path, 500);  // warm-up of both
    runAb(base + std::to_string(nginxPort) + path, 500);
    const Figures ours = runAb(base + std::to_string(service.port()) + path, requests);
    const Figures theirs = runAb(base + std::to_string(nginxPort) + path, requests);
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);

    printf("page %s, %zu bytes, %d requests at %d connections\n", path.c_str(), page.size(),
           requests, kConcurrency);
    printf("service: %10.1f requests/s, 99%% within %5.0f ms, %ld failed, %ld not 2xx\n",
           ours.requestsPerSecond, ours.p99Ms, ours.failed, ours.non2xx);
    printf("nginx:   %10.1f requests/s, 99%% within %5.0f ms, %ld failed, %ld not 2xx\n",
           theirs.requestsPerSecond, theirs.p99Ms, theirs.failed, theirs.non2xx);
    const double ratio = ours.requestsPerSecond / theirs.requestsPerSecond;
    printf("ratio service/nginx: %.2f (goal >= 0.5): %s\n", ratio,
           ratio >= 0.5 ? "met" : "NOT met");
    return 0;
}
